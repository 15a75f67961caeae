#include "app/driver.h"

#include <unordered_set>

#include "app/arg_manager.h"
#include "platform/platform.h"
#include "snapshot/process_collector.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// The leaf text of a socket, or nothing for a socket without a type.
std::optional<std::string> leafText(const NetworkConnection& connection) {
  if (!connection.type) return std::nullopt;
  if (*connection.type == "TCP") {
    return *connection.type + " - " + connection.source + ":" +
           std::to_string(connection.sourcePort) + " -> " + connection.destination + ":" +
           std::to_string(connection.destinationPort) + " - " + connection.status;
  }
  return *connection.type + " - Local Port: " + std::to_string(connection.sourcePort);
}

void linkStandardTree(const ProcessCollector& pc, const std::shared_ptr<Node>& rootNode) {
  for (const Process& process : pc.processes()) {
    // launchd never gets a parent, even when its own record names one: that would make the
    // root a descendant of itself.
    if (process.node == rootNode) continue;
    if (auto parent = pc.getNodeForPid(process.ppid)) parent->add(process.node);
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
    auto plistNode = std::make_shared<Node>(-1, path, "00:00:00", "launchd_xpc", path);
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

void linkResolvedTree(const ProcessCollector& pc, const std::shared_ptr<Node>& rootNode,
                      bool network) {
  PlistNodes plistNodes(pc, *rootNode);
  for (const Process& process : pc.processes()) {
    if (process.submittedByPlist) {
      if (process.node != rootNode) plistNodes.nodeFor(*process.submittedByPlist).add(process.node);
      continue;
    }
    if (process.node != rootNode) {
      if (auto parent = pc.getNodeForPid(process.trueParentPid)) parent->add(process.node);
    }
    if (!network) continue;
    for (const NetworkConnection& connection : process.network) {
      if (auto text = leafText(connection)) {
        process.node->add(std::make_shared<Node>(-1, "none", "00:00:00", "Network", *text));
      }
    }
  }
}

}  // namespace

int runParentry(std::span<const std::string> arguments, Platform& platform, std::string& out) {
  ArgManager argManager(arguments);
  if (const auto& end = argManager.runEnd()) {
    out += end->output;
    return end->status;
  }

  if (platform.userName() != "root" && platform.setUserId(0) != 0) {
    out += "This tool must be run as root in order to view all pid information\n";
    out += "Exiting...\n";
    return 1;
  }

  ProcessCollector pc(platform, out);
  std::shared_ptr<Node> rootNode = pc.getNodeForPid(1);
  if (!rootNode) {
    out += "Could not find the launchd process. Aborting...\n";
    return 1;
  }

  if (argManager.standardMode) {
    linkStandardTree(pc, rootNode);
    rootNode->printTree(argManager, platform, out);
    return 1;
  }
  if (!argManager.timelineMode) {
    pc.printTimeline(argManager.toFile);
    return 1;
  }
  linkResolvedTree(pc, rootNode, argManager.network);
  rootNode->printTree(argManager, platform, out);
  return 0;
}

}  // namespace parentry
