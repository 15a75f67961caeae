#include "app/driver.h"

#include <unordered_map>
#include <unordered_set>

#include "app/arg_manager.h"
#include "app/json_document.h"
#include "app/output.h"
#include "platform/platform.h"
#include "snapshot/process_collector.h"
#include "snapshot/timeline.h"
#include "text/decimal.h"
#include "text/labels.h"
#include "tree/lineage.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// The leaf text of a socket, or nothing for a socket without a type.
std::optional<std::string> leafText(const NetworkConnection& connection) {
  if (!connection.type) return std::nullopt;
  std::string text = *connection.type;
  if (*connection.type == kSocketTcp) {
    text += " - ";
    text += connection.source;
    text += ':';
    appendDecimal(text, connection.sourcePort);
    text += " -> ";
    text += connection.destination;
    text += ':';
    appendDecimal(text, connection.destinationPort);
    text += " - ";
    text += connection.status;
  } else {
    text += " - Local Port: ";
    appendDecimal(text, connection.sourcePort);
  }
  return text;
}

void linkStandardTree(const ProcessCollector& pc, const std::shared_ptr<Node>& rootNode) {
  for (const Process& process : pc.processes()) {
    // launchd never gets a parent, even when its own record names one: that would make the
    // root a descendant of itself.
    if (process.node == rootNode) continue;
    if (Node* parent = pc.nodeOf(process.ppid)) parent->add(process.node);
  }
}

/// Finds the node that receives the processes of the property list `path`: the first node of
/// the tree, in pre-order, whose path equals it. Plist nodes are indexed; the full search is
/// needed only when some process's own executable path equals a property-list path.
class PlistNodes {
 public:
  PlistNodes(const ProcessCollector& pc, Node& root) : root_(root) {
    for (const Process& process : pc.processes()) {
      if (process.path.ends_with(".plist")) processPaths_.insert(process.path);
    }
  }

  Node& nodeFor(const std::string& path) {
    if (processPaths_.contains(path)) {
      if (Node* found = root_.searchPlist(path)) return *found;
    } else if (auto found = made_.find(path); found != made_.end()) {
      return *found->second;
    }
    std::shared_ptr<Node> plistNode = makePlistNode(path);
    Node& made = *plistNode;
    made_.emplace(path, &made);
    root_.add(std::move(plistNode));
    return made;
  }

 private:
  Node& root_;
  std::unordered_set<std::string> processPaths_;
  std::unordered_map<std::string, Node*> made_;
};

/// The node of each service unit, made below the root when its first process is linked.
class UnitNodes {
 public:
  explicit UnitNodes(Node& root) : root_(root) {}

  Node& nodeFor(const ServiceUnit& unit) {
    auto [found, made] = nodes_.try_emplace(unit.key(), nullptr);
    if (made) {
      std::shared_ptr<Node> node = makeUnitNode(unit.file.value_or(""), unit.user);
      found->second = node.get();
      root_.add(std::move(node));
    }
    return *found->second;
  }

 private:
  Node& root_;
  std::unordered_map<std::string, Node*> nodes_;
};

/// The leaves of the sockets of each list, made once: the processes that share a descriptor
/// table hold one group of leaves, not a copy each.
class SocketLeaves {
 public:
  /// The group of leaves of `connections`; null when none of them has a leaf.
  std::shared_ptr<Node> groupFor(const Connections& connections) {
    auto made = groups_.find(connections.get());
    if (made != groups_.end()) return made->second;
    std::vector<std::shared_ptr<Node>> leaves;
    for (const NetworkConnection& connection : *connections) {
      if (auto text = leafText(connection)) leaves.push_back(makeNetworkLeaf(std::move(*text)));
    }
    std::shared_ptr<Node> group = leaves.empty() ? nullptr : makeGroupNode(std::move(leaves));
    groups_.emplace(connections.get(), group);
    return group;
  }

 private:
  // By the address of the list. A list is looked up only while a process holds it, and the
  // lists were all made before linking, so no address here names two of them.
  std::unordered_map<const void*, std::shared_ptr<Node>> groups_;
};

void linkResolvedTree(ProcessCollector& pc, const std::shared_ptr<Node>& rootNode, bool network) {
  PlistNodes plistNodes(pc, *rootNode);
  SocketLeaves socketLeaves;
  UnitNodes unitNodes(*rootNode);
  for (Process& process : pc.processes()) {
    bool isRoot = process.node == rootNode;
    if (process.submittedByPlist) {
      // launchd's own job still gets its node; launchd itself stays the root.
      Node& job = plistNodes.nodeFor(*process.submittedByPlist);
      if (!isRoot) job.add(process.node);
      continue;
    }
    if (process.startedByUnit) {
      // Unlike a launch job's processes, a unit's keep their sockets.
      unitNodes.nodeFor(*process.serviceUnit).add(process.node);
    } else if (!isRoot) {
      if (Node* parent = pc.nodeOf(process.trueParentPid)) parent->add(process.node);
    }
    if (!network) continue;
    if (std::shared_ptr<Node> leaves = socketLeaves.groupFor(process.network)) {
      process.node->add(std::move(leaves));
    }
    // The sockets live on as the leaves; their records are not read again. Giving them back
    // now keeps a process table with very many sockets from holding both at once.
    process.network = noConnections();
  }
}

/// Cuts the linked tree down to the lineage of `pid`: the chain from the root to its node, then
/// its subtree. False, with the line that says so, when the tree does not show that process.
bool focusOn(int64_t pid, const ProcessCollector& pc, Node& rootNode, Terminal& terminal) {
  Node* target = pc.nodeOf(pid);
  if (target != nullptr && keepLineage(rootNode, *target)) return true;
  std::string line = "Could not find process ";
  appendDecimal(line, pid);
  line += '\n';
  terminal.write(line);
  return false;
}

/// Keeps of the records those whose node is in the tree below `root`, in their order.
void keepRecordsIn(ProcessCollector& pc, const Node& root) {
  std::unordered_set<const Node*> inTree;
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    inTree.insert(node);
    for (const auto& child : node->children) {
      // Groups hold socket leaves only, and are held by many.
      if (child->labelKind != Node::LabelKind::kGroup) pending.push_back(child.get());
    }
  }
  std::vector<Process> kept;
  for (Process& process : pc.processes()) {
    if (inTree.contains(process.node.get())) kept.push_back(std::move(process));
  }
  pc.setProcesses(std::move(kept));
}

/// Runs the chosen mode; the result is its exit status.
int runMode(const ArgManager& argManager, Platform& platform, Terminal& terminal) {
  if (platform.userName() != "root" && !platform.becomeRoot()) {
    terminal.write("This tool must be run as root in order to view all pid information\n");
    terminal.write("Exiting...\n");
    return 1;
  }

  ProcessCollector pc(platform, terminal, CollectOptions{.arguments = argManager.arguments});
  // A snapshot that could not be read in full is printed as it is, and is a failure.
  size_t unread = platform.processesNotRead();
  auto end = [&](int status) {
    if (unread == 0) return status;
    terminal.flush();
    platform.writeStandardError(incompleteSnapshotLine(unread));
    return 1;
  };
  // Nothing after the snapshot needs more than the rights of the user who started the tool.
  Destination destination{argManager.toFile, !argManager.toFile, platform.dropPrivileges()};
  std::shared_ptr<Node> rootNode = pc.getNodeForPid(1);
  if (!rootNode) {
    terminal.write("Could not find the launchd process. Aborting...\n");
    return end(1);
  }
  RenderOptions render{argManager.color, argManager.timestamps, argManager.sources,
                       argManager.ascii};
  TimestampFormat format(platform);
  // The standard tree has no sockets, in JSON as in text.
  JsonContext json{format, [&](uint32_t uid) { return platform.userNameOf(uid); },
                   argManager.network && !argManager.standardMode, argManager.arguments};
  // A JSON tree carries every process's sockets itself; it is linked without leaves.
  bool leaves = argManager.network && !argManager.json;
  auto drawTree = [&](TextSink& sink) {
    if (argManager.json) {
      jsonTree(*rootNode, pc, json, sink);
    } else {
      rootNode->drawTree(render, sink);
    }
  };
  auto focused = [&] {
    return !argManager.focusPid || focusOn(*argManager.focusPid, pc, *rootNode, terminal);
  };

  if (argManager.standardMode) {
    linkStandardTree(pc, rootNode);
    if (!focused()) return end(1);
    deliver(platform, terminal, destination, drawTree);
    return end(1);
  }
  if (!argManager.timelineMode) {
    if (argManager.focusPid) {
      // The timeline of one process's lineage in the resolved tree.
      linkResolvedTree(pc, rootNode, false);
      if (!focused()) return end(1);
      keepRecordsIn(pc, *rootNode);
    }
    destination.terminal = true;  // the file, if any, gets a copy
    deliver(platform, terminal, destination, [&](TextSink& sink) {
      if (argManager.json) {
        jsonTimeline(pc.processes(), json, sink);
      } else {
        timelineText(pc.processes(), sink);
      }
    });
    return end(1);
  }
  linkResolvedTree(pc, rootNode, leaves);
  if (!focused()) return end(1);
  deliver(platform, terminal, destination, drawTree);
  return end(0);
}

}  // namespace

std::string incompleteSnapshotLine(size_t unread) {
  std::string line = "Could not read ";
  appendDecimal(line, static_cast<int64_t>(unread));
  line += unread == 1 ? " process" : " processes";
  line += " in full: out of descriptors, memory or threads";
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
    status = runMode(argManager, platform, terminal);
  }
  if (terminal.finish() == StreamState::kFailed) {
    platform.writeStandardError(kStandardOutputFailure);
    return 1;
  }
  return status;
}

}  // namespace parentry
