#include "app/driver.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "app/arg_manager.h"
#include "app/json_document.h"
#include "app/output.h"
#include "app/selection.h"
#include "app/tree_linking.h"
#include "platform/platform.h"
#include "snapshot/process_collector.h"
#include "snapshot/timeline.h"
#include "snapshot/timestamp_format.h"
#include "text/decimal.h"
#include "text/labels.h"
#include "tree/lineage.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// Keeps of the records those whose nodes are among `nodes`, in their order; false, with the
/// records left as they are, when there is none.
bool keepRecordsOf(ProcessCollector& pc, const std::unordered_set<const Node*>& nodes) {
  std::vector<Process> kept;
  for (Process& process : pc.processes()) {
    if (nodes.contains(process.node.get())) kept.push_back(std::move(process));
  }
  if (kept.empty()) return false;
  pc.setProcesses(std::move(kept));
  return true;
}

/// One run past the options, step by step: the privilege check, the snapshot, then the chosen
/// mode, each linking the tree it draws and delivering it. The result is the exit status.
class ModeRun {
 public:
  ModeRun(const ArgManager& args, Platform& platform, Terminal& terminal)
      : args_(args), platform_(platform), terminal_(terminal), errorLines_(platform) {}

  int run() {
    if (!becomeRoot()) return 1;
    takeSnapshot();
    // Nothing after the snapshot needs more than the rights of the user who started the tool.
    destination_ = {args_.toFile, !args_.toFile, platform_.dropPrivileges(), args_.jsonLines};
    rootNode_ = pc_->getNodeForPid(1);
    if (!rootNode_) {
      terminal_.write("Could not find the launchd process. Aborting...\n");
      return end(1);
    }
    format_.emplace(platform_);
    if (args_.standardMode) return end(standardTree());
    if (!args_.timelineMode) return end(timeline());
    return end(resolvedTree());
  }

 private:
  /// Unless the tool runs as root, asks to; false, with the two lines, when that is refused.
  bool becomeRoot() {
    if (platform_.userName() == "root" || platform_.becomeRoot()) return true;
    terminal_.write("This tool must be run as root in order to view all pid information\n");
    terminal_.write("Exiting...\n");
    return false;
  }

  void takeSnapshot() {
    // Only a timeline's lines and a drawn tree's "--timestamps" show the start-time text.
    bool timestampTexts =
        !json() && (args_.timestamps || (!args_.standardMode && !args_.timelineMode));
    // A JSON document stays a document: the snapshot's lines go to standard error then.
    TextSink& lines = json() ? static_cast<TextSink&>(errorLines_) : terminal_;
    pc_.emplace(platform_, lines,
                CollectOptions{.arguments = argumentsRead(), .timestamps = timestampTexts});
    unread_ = platform_.processesNotRead();
  }

  /// The status of the mode; a snapshot that could not be read in full is shown as it is, and
  /// is a failure, with one line that says so.
  int end(int status) {
    if (unread_ == 0) return status;
    terminal_.flush();
    platform_.writeStandardError(incompleteSnapshotLine(unread_));
    return 1;
  }

  int standardTree() {
    Selection selected = select();
    linkStandardTree(*pc_, rootNode_);
    if (!keepSelected(selected)) return 1;
    readShownArguments(rootNode_.get());
    deliverTree();
    return 1;
  }

  int timeline() {
    if (args_.filters.pidsOnly()) {
      // The lineages of the processes in the resolved tree, as "--pid" always listed them.
      Selection selected = select();
      linkResolvedTree(*pc_, rootNode_, false);
      if (!keepSelected(selected)) return 1;
      keepRecordsOf(*pc_, processNodesIn(*rootNode_));
    } else if (args_.filters.any() && !keepSelectedRecords(select())) {
      return 1;
    }
    readShownArguments(nullptr);   // the records kept are the ones shown
    destination_.terminal = true;  // the file, if any, gets a copy
    JsonContext json = jsonContext();
    deliver(platform_, terminal_, destination_, [&](TextSink& sink) {
      if (args_.jsonLines) {
        jsonTimelineLines(pc_->processes(), json, sink);
      } else if (args_.json) {
        jsonTimeline(pc_->processes(), json, sink);
      } else {
        timelineText(pc_->processes(), sink);
      }
    });
    return 1;
  }

  int resolvedTree() {
    Selection selected = select();
    // A JSON tree carries every process's sockets itself; it is linked without leaves.
    linkResolvedTree(*pc_, rootNode_, args_.network && !json());
    if (args_.network) linkSocketsHeldByNoProcess(*pc_, *rootNode_, !json());
    if (!keepSelected(selected)) return 1;
    readShownArguments(rootNode_.get());
    deliverTree();
    // Only the resolved tree draws the units' nodes: there, what it could not draw is said.
    if (std::vector<UnitsNotAsked> notAsked = platform_.serviceUnitsNotAsked(); !notAsked.empty()) {
      terminal_.flush();
      platform_.writeStandardError(unitsNotAskedLine(notAsked));
    }
    return 0;
  }

  /// The nodes of the processes that the filters select (none without filters). Asked before a
  /// tree is linked, while every record still holds its sockets.
  using Selection = std::unordered_set<const Node*>;
  Selection select() const {
    Selection selected;
    if (!args_.filters.any()) return selected;
    const std::vector<Process>& records = pc_->processes();
    std::vector<bool> passes = selectRecords(
        records, args_.filters, [this](uint32_t uid) { return platform_.userNameOf(uid); });
    for (size_t i = 0; i < records.size(); ++i) {
      if (passes[i]) selected.insert(records[i].node.get());
    }
    return selected;
  }

  /// With filters, cuts the linked tree to the lineages of the selected processes; false, with
  /// the line that says so, when the tree shows none of them.
  bool keepSelected(const Selection& selected) {
    if (!args_.filters.any() || keepLineages(*rootNode_, selected) > 0) return true;
    terminal_.write(nothingSelectedLine(args_.filters));
    return false;
  }

  /// Keeps of the records the selected ones alone; false, with the line, when there are none.
  bool keepSelectedRecords(const Selection& selected) {
    if (keepRecordsOf(*pc_, selected)) return true;
    terminal_.write(nothingSelectedLine(args_.filters));
    return false;
  }

  /// Whether the output is JSON: a document, or lines.
  bool json() const { return args_.json || args_.jsonLines; }

  /// Where the filters select without the arguments, only the processes shown have theirs
  /// read: once the tree is cut to them.
  ArgumentsRead argumentsRead() const {
    if (!args_.arguments) return ArgumentsRead::kNone;
    bool later = args_.filters.any() && args_.filters.texts.empty();
    return later ? ArgumentsRead::kWhenShown : ArgumentsRead::kOfAll;
  }

  /// Reads the arguments of the processes shown, when they were left until now: those of the
  /// records whose nodes are in the tree below `root`, or of every record (null).
  void readShownArguments(const Node* root) {
    if (argumentsRead() == ArgumentsRead::kWhenShown) pc_->readArgumentsOf(root);
  }

  JsonContext jsonContext() const {
    // The standard tree has no sockets, in JSON as in text.
    return {*format_, [this](uint32_t uid) { return platform_.userNameOf(uid); },
            args_.network && !args_.standardMode, args_.arguments};
  }

  void deliverTree() {
    JsonContext json = jsonContext();
    RenderOptions render{args_.color, args_.timestamps, args_.sources, args_.ascii, args_.fold};
    deliver(platform_, terminal_, destination_, [&](TextSink& sink) {
      if (args_.jsonLines) {
        jsonTreeLines(*rootNode_, *pc_, json, sink);
      } else if (args_.json) {
        jsonTree(*rootNode_, *pc_, json, sink);
      } else {
        rootNode_->drawTree(render, sink);
      }
    });
  }

  const ArgManager& args_;
  Platform& platform_;
  Terminal& terminal_;
  StandardErrorLines errorLines_;
  std::optional<ProcessCollector> pc_;
  size_t unread_ = 0;
  Destination destination_;
  std::shared_ptr<Node> rootNode_;
  std::optional<TimestampFormat> format_;
};

}  // namespace

std::string incompleteSnapshotLine(size_t unread) {
  std::string line = "Could not read ";
  appendDecimal(line, static_cast<int64_t>(unread));
  line += unread == 1 ? " process" : " processes";
  line += " in full: out of descriptors, memory or threads";
  return line;
}

std::string unitsNotAskedLine(const std::vector<UnitsNotAsked>& notAsked) {
  size_t total = 0;
  for (const UnitsNotAsked& entry : notAsked) total += entry.count;
  std::string line = "Could not ask ";
  appendDecimal(line, static_cast<int64_t>(total));
  line += total == 1 ? " service unit for its file: " : " service units for their files: ";
  for (size_t i = 0; i < notAsked.size(); ++i) {
    const UnitsNotAsked& entry = notAsked[i];
    if (i > 0) line += ", ";
    appendDecimal(line, static_cast<int64_t>(entry.count));
    if (entry.user) {
      line += " of user ";
      appendDecimal(line, int64_t{*entry.user});
      line += "'s manager (";
    } else {
      line += " of the system's manager (";
    }
    switch (entry.why) {
      case UnitsNotAsked::Why::kNoAnswer:
        line += "no answer in time";
        break;
      case UnitsNotAsked::Why::kReloading:
        line += "it was reloading";
        break;
      case UnitsNotAsked::Why::kUnreachable:
        line += "it cannot be reached";
        break;
      case UnitsNotAsked::Why::kNotTheUsers:
        line += "its socket is not that user's";
        break;
      case UnitsNotAsked::Why::kTooMuch:
        line += "it sent too many messages";
        break;
      case UnitsNotAsked::Why::kLost:
        line += "the connection was lost";
        break;
    }
    line += ')';
  }
  return line;
}

int runParentry(std::span<const std::string> arguments, Platform& platform) {
  Terminal terminal(platform);
  ArgManager argManager(arguments);
  int status = 1;
  if (const auto& end = argManager.runEnd()) {
    terminal.write(end->output);
    status = end->status;
  } else {
    status = ModeRun(argManager, platform, terminal).run();
  }
  if (terminal.finish() == StreamState::kFailed) {
    platform.writeStandardError(kStandardOutputFailure);
    return 1;
  }
  return status;
}

}  // namespace parentry
