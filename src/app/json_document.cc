#include "app/json_document.h"

#include <string>
#include <unordered_map>

#include "app/user_names.h"
#include "snapshot/process.h"
#include "snapshot/process_collector.h"
#include "snapshot/timestamp_format.h"
#include "text/decimal.h"
#include "text/json_string.h"
#include "text/labels.h"
#include "text/text_sink.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// `"name":`, after a comma unless it is the first member of its object.
void appendMember(std::string& out, const char* name, bool first = false) {
  // The name goes out unescaped, so it has to be text that needs no escaping in JSON; the literals
  // passed here meet that.
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void appendField(std::string& out, const char* name, std::string_view text, bool first = false) {
  appendMember(out, name, first);
  appendJsonString(out, text);
}

void appendField(std::string& out, const char* name, int64_t value) {
  appendMember(out, name);
  appendDecimal(out, value);
}

void appendFlag(std::string& out, const char* name, bool value) {
  appendMember(out, name);
  out += value ? "true" : "false";
}

void appendNull(std::string& out, const char* name) {
  appendMember(out, name);
  out += "null";
}

/// Every member of a record's object up to its sockets and children, the braces opened.
void appendProcessHead(std::string& out, const Process& process, const JsonContext& context,
                       UserNames& users) {
  out += '{';
  appendMember(out, "pid", true);
  appendDecimal(out, process.pid);
  appendField(out, "ppid", process.ppid);
  appendField(out, "parent", process.trueParentPid);
  appendField(out, "path", process.path);
  if (context.arguments) {
    appendMember(out, "arguments");
    if (!process.arguments) {
      out += "null";
    } else {
      out += '[';
      bool first = true;
      process.arguments->forEach([&](std::string_view argument) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, argument);
      });
      out += ']';
      // Where they were cut, it says so; elsewhere the document is as it was.
      if (process.arguments->cut) appendFlag(out, "arguments_cut", true);
    }
  }
  appendField(out, "start_time", process.startTime);
  appendField(out, "started", context.format.iso8601(process.startTime));
  appendField(out, "parent_source", process.source);
  if (!process.uid) {
    appendNull(out, "uid");
    appendNull(out, "user");
    return;
  }
  appendField(out, "uid", int64_t{*process.uid});
  if (const std::optional<std::string>& user = users.of(*process.uid)) {
    appendField(out, "user", *user);
  } else {
    appendNull(out, "user");
  }
}

void appendSockets(std::string& out, const std::vector<NetworkConnection>& connections) {
  appendMember(out, "sockets");
  out += '[';
  bool first = true;
  for (const NetworkConnection& connection : connections) {
    std::optional<std::string_view> type = connection.type();
    if (!type) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    appendField(out, "protocol", *type, true);
    appendField(out, "family", connection.family());
    appendField(out, "local_address", connection.source());
    appendField(out, "local_port", connection.sourcePort);
    if (*type == kSocketTcp) {
      appendField(out, "remote_address", connection.destination());
      appendField(out, "remote_port", connection.destinationPort);
      appendField(out, "state", connection.status);
    }
    out += '}';
  }
  out += ']';
}

/// The members of each node's object in a tree: a process's, a launch job's or a service unit's.
class NodeObjects {
 public:
  NodeObjects(const ProcessCollector& pc, const JsonContext& context)
      : context_(context), users_(context.userName), heldByNoProcess_(pc.socketsHeldByNoProcess()) {
    recordOf_.reserve(pc.processes().size());
    for (const Process& process : pc.processes()) recordOf_.emplace(process.node.get(), &process);
  }

  /// Opens the object of `node` and appends its members but its children; false, with nothing
  /// appended, for a node that has no object (a process's node without its record, a unit's
  /// node without a process of that unit). Socket leaves are no nodes: a process's sockets are
  /// its object's "sockets".
  bool append(std::string& out, const Node& node) {
    if (auto record = recordOf_.find(&node); record != recordOf_.end()) {
      appendProcess(out, *record->second);
      return true;
    }
    if (node.labelKind == Node::LabelKind::kPlist) {
      out += '{';
      appendField(out, "launch_job", node.path, true);
      return true;
    }
    if (node.labelKind == Node::LabelKind::kUnit) return appendUnit(out, node);
    if (node.labelKind == Node::LabelKind::kNoProcess) {
      out += "{\"held_by_no_process\":true";
      appendSockets(out, heldByNoProcess_);
      return true;
    }
    return false;
  }

 private:
  void appendProcess(std::string& out, const Process& process) {
    appendProcessHead(out, process, context_, users_);
    if (context_.sockets) appendSockets(out, process.network->records());
  }

  bool appendUnit(std::string& out, const Node& node) const {
    // A unit's node is made for its first process: every child is a process of that unit.
    auto member = node.children.empty() ? recordOf_.end() : recordOf_.find(node.children[0].get());
    if (member == recordOf_.end() || !member->second->serviceUnit) return false;
    const ServiceUnit& unit = *member->second->serviceUnit;
    out += '{';
    appendField(out, "systemd_unit", unit.name, true);
    appendField(out, "unit_file", node.path);
    appendFlag(out, "user_unit", unit.user.has_value());
    if (unit.user) appendField(out, "manager_uid", int64_t{*unit.user});
    return true;
  }

  const JsonContext& context_;
  UserNames users_;
  const std::vector<NetworkConnection>& heldByNoProcess_;
  std::unordered_map<const Node*, const Process*> recordOf_;
};

/// Writes what `open` and `close` make of the nodes below `root` that have objects, in
/// pre-order, into `sink` in pieces of about 16 KiB, without recursion: a tree of any depth
/// streams in memory that grows with its depth only. `open(piece, node, depth, first)` appends
/// the start of a node's object (`first`: no sibling's came before it) and returns false for a
/// node without one, which is left out with its subtree; `close(piece)` appends its end, after
/// its children's.
template <class Open, class Close>
void writeObjects(const Node& root, TextSink& sink, Open open, Close close) {
  struct Level {
    const Node* node;
    size_t next = 0;
    bool wroteChild = false;
  };
  std::string piece;
  std::vector<Level> levels;
  if (open(piece, root, 0, true)) levels.push_back({&root});
  while (!levels.empty() && !sink.done()) {
    Level& level = levels.back();
    if (level.next == level.node->children.size()) {
      close(piece);
      levels.pop_back();
      continue;
    }
    const Node& child = *level.node->children[level.next++];
    if (!open(piece, child, levels.size(), !level.wroteChild)) continue;
    level.wroteChild = true;
    levels.push_back({&child});
    if (piece.size() >= 16 * 1024) {
      sink.write(piece);
      piece.clear();
    }
  }
  sink.write(piece);
}

/// Writes the records' objects one after another, each ended by `end`, into `sink` in pieces;
/// `between` goes between two of them.
void writeRecords(const std::vector<Process>& processes, const JsonContext& context, TextSink& sink,
                  std::string_view between, std::string_view end, std::string piece) {
  UserNames users(context.userName);
  for (size_t i = 0; i < processes.size() && !sink.done(); ++i) {
    if (i > 0) piece += between;
    appendProcessHead(piece, processes[i], context, users);
    piece += end;
    if (piece.size() >= 16 * 1024) {
      sink.write(piece);
      piece.clear();
    }
  }
  sink.write(piece);
}

}  // namespace

void jsonTree(const Node& root, const ProcessCollector& pc, const JsonContext& context,
              TextSink& sink) {
  NodeObjects objects(pc, context);
  writeObjects(
      root, sink,
      [&](std::string& piece, const Node& node, size_t, bool first) {
        size_t mark = piece.size();
        if (!first) piece += ',';
        if (!objects.append(piece, node)) {
          piece.resize(mark);
          return false;
        }
        appendMember(piece, "children");
        piece += '[';
        return true;
      },
      [](std::string& piece) { piece += "]}"; });
}

void jsonTreeLines(const Node& root, const ProcessCollector& pc, const JsonContext& context,
                   TextSink& sink) {
  NodeObjects objects(pc, context);
  writeObjects(
      root, sink,
      [&](std::string& piece, const Node& node, size_t depth, bool) {
        if (!objects.append(piece, node)) return false;
        appendField(piece, "depth", static_cast<int64_t>(depth));
        piece += "}\n";
        return true;
      },
      [](std::string&) {});
}

void jsonTimeline(const std::vector<Process>& processes, const JsonContext& context,
                  TextSink& sink) {
  writeRecords(processes, context, sink, ",", "}", "[");
  sink.write("]");
}

void jsonTimelineLines(const std::vector<Process>& processes, const JsonContext& context,
                       TextSink& sink) {
  writeRecords(processes, context, sink, "", "}\n", "");
}

}  // namespace parentry
