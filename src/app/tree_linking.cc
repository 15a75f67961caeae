#include "app/tree_linking.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "snapshot/process_collector.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// Where each process goes when a tree is linked: under the node of another record, or under
/// a node that is no process's (placed nowhere here). Each node's children are counted before
/// any is added, so that every list of children is made once, at its size: no list is copied
/// as it grows, and each parent is found once.
class Placement {
 public:
  explicit Placement(const ProcessCollector& pc)
      : nodes_(pc.nodes()), parents_(nodes_.size(), kNowhere), counts_(nodes_.size()) {}

  /// Process `i` goes under the node of the record at `parent` (PidIndex::kNone: nowhere).
  void place(size_t i, size_t parent) {
    if (parent == PidIndex::kNone) return;
    parents_[i] = static_cast<uint32_t>(parent);
    ++counts_[parent];
  }
  /// Makes the room counted.
  void reserve() const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (counts_[i] > 0) nodes_[i]->children.reserve(nodes_[i]->children.size() + counts_[i]);
    }
  }
  /// The node that process `i` goes under, or null.
  Node* parentOf(size_t i) const { return parents_[i] == kNowhere ? nullptr : nodes_[parents_[i]]; }
  /// Fetches ahead what linking the processes after `i` will touch, in three steps, each
  /// reading what the one before fetched: where the node a process goes under is listed, that
  /// node, and the end of its list of children. The nodes lie anywhere; linked in the records'
  /// order, each would be waited for in turn.
  void fetchAhead(size_t i) const {
    if (i + 2 * kFar < parents_.size() && parents_[i + 2 * kFar] != kNowhere) {
      __builtin_prefetch(&nodes_[parents_[i + 2 * kFar]]);
    }
    if (i + kFar < parents_.size() && parents_[i + kFar] != kNowhere) {
      const Node* parent = nodes_[parents_[i + kFar]];
      __builtin_prefetch(parent);
      __builtin_prefetch(reinterpret_cast<const char*>(parent) + 64);  // its list's ends
    }
    if (i + kNear < parents_.size() && parents_[i + kNear] != kNowhere) {
      const Node& parent = *nodes_[parents_[i + kNear]];
      __builtin_prefetch(parent.children.data() + parent.children.size());  // where it goes
    }
  }

 private:
  static constexpr uint32_t kNowhere = static_cast<uint32_t>(-1);
  // In processes: far enough for a fetch from memory to land, near enough to stay in the cache.
  static constexpr size_t kFar = 16;
  static constexpr size_t kNear = 8;
  const std::vector<Node*>& nodes_;
  std::vector<uint32_t> parents_;
  std::vector<uint32_t> counts_;
};

/// The node of each launch job's property list, made below the root for its first process.
/// Only such nodes receive a job's processes: a process whose own path is that of a property
/// list is a process all the same.
class PlistNodes {
 public:
  PlistNodes(const ProcessCollector& pc, Node& root) : root_(root), arena_(pc.nodeArena()) {
    for (const Process& process : pc.processes()) {
      if (process.node.get() != &root && !process.submittedByPlist.empty()) {
        jobsBelowRoot_.insert(process.submittedByPlist.view());
      }
    }
  }

  /// Whether a process other than the root comes from the job of `path`.
  bool hasProcessBelowRoot(const SharedText& path) const {
    return jobsBelowRoot_.contains(path.view());
  }

  Node& nodeFor(const SharedText& path) {
    if (auto found = made_.find(path.view()); found != made_.end()) return *found->second;
    std::shared_ptr<Node> plistNode = makePlistNode(path, arena_);
    Node& made = *plistNode;
    made_.emplace(made.path.view(), &made);
    root_.add(std::move(plistNode));
    return made;
  }

 private:
  Node& root_;
  NodeArena* arena_;
  // Views of the records' paths and of the nodes' own: their texts outlive the linking.
  std::unordered_set<std::string_view> jobsBelowRoot_;
  std::unordered_map<std::string_view, Node*> made_;
};

/// The node of each service unit, made below the root when its first process is linked.
class UnitNodes {
 public:
  UnitNodes(Node& root, NodeArena* arena) : root_(root), arena_(arena) {}

  Node& nodeFor(const ServiceUnit& unit) {
    auto [found, made] = nodes_.try_emplace(unit.key(), nullptr);
    if (made) {
      std::shared_ptr<Node> node = makeUnitNode(unit.file.value_or(""), unit.user, arena_);
      found->second = node.get();
      root_.add(std::move(node));
    }
    return *found->second;
  }

 private:
  Node& root_;
  NodeArena* arena_;
  std::unordered_map<std::string, Node*> nodes_;
};

}  // namespace

void linkStandardTree(const ProcessCollector& pc, const std::shared_ptr<Node>& rootNode) {
  const std::vector<Process>& records = pc.processes();
  Placement placement(pc);
  const size_t root = pc.positionOf(1);
  for (size_t i = 0; i < records.size(); ++i) {
    // launchd never gets a parent, even when its own record names one: that would make the
    // root a descendant of itself.
    if (records[i].node == rootNode) continue;
    size_t parent = pc.positionOf(records[i].ppid);
    // A parent outside the snapshot leaves its child under pid 1, as the kernel would; the
    // system's own processes stay below theirs, which are outside the tree: a program the
    // kernel starts itself hangs under pid 1 too.
    if ((parent == PidIndex::kNone || records[parent].system) && !records[i].system) parent = root;
    placement.place(i, parent);
  }
  placement.reserve();
  for (size_t i = 0; i < records.size(); ++i) {
    if (Node* parent = placement.parentOf(i)) parent->add(records[i].node);
  }
}

void linkResolvedTree(ProcessCollector& pc, const std::shared_ptr<Node>& rootNode, bool network) {
  std::vector<Process>& records = pc.processes();
  Placement placement(pc);
  for (size_t i = 0; i < records.size(); ++i) {
    const Process& process = records[i];
    if (!process.submittedByPlist.empty()) continue;  // under its plist node, without leaves
    if (!process.startedByUnit && process.node != rootNode) {
      placement.place(i, pc.positionOf(process.trueParentPid));
    }
  }
  placement.reserve();

  PlistNodes plistNodes(pc, *rootNode);
  UnitNodes unitNodes(*rootNode, pc.nodeArena());
  for (size_t i = 0; i < records.size(); ++i) {
    placement.fetchAhead(i);
    Process& process = records[i];
    bool isRoot = process.node == rootNode;
    if (!process.submittedByPlist.empty()) {
      // launchd itself stays the root: its own job gets a node only for the other processes
      // of that job, made when launchd is handled.
      if (!isRoot) {
        plistNodes.nodeFor(process.submittedByPlist).add(process.node);
      } else if (plistNodes.hasProcessBelowRoot(process.submittedByPlist)) {
        (void)plistNodes.nodeFor(process.submittedByPlist);
      }
      // Without leaves, its sockets are not read again either (see below); the processes it
      // shares them with hold the list on their own.
      if (network) process.network = noConnections();
      continue;
    }
    if (process.startedByUnit) {
      // Unlike a launch job's processes, a unit's keep their sockets.
      unitNodes.nodeFor(*process.serviceUnit).add(process.node);
    } else if (Node* parent = placement.parentOf(i)) {
      parent->add(process.node);
    }
    if (!network) continue;
    // The list is the node's leaves now (one list for the processes that share it); the
    // records do not read it again.
    process.node->setLeaves(std::exchange(process.network, noConnections()));
  }
}

void linkSocketsHeldByNoProcess(const ProcessCollector& pc, Node& rootNode, bool leaves) {
  const std::vector<NetworkConnection>& sockets = pc.socketsHeldByNoProcess();
  if (sockets.empty()) return;
  std::shared_ptr<Node> node = makeNoProcessNode(pc.nodeArena());
  if (leaves) node->setLeaves(std::make_shared<const ConnectionList>(sockets));
  rootNode.add(std::move(node));
}

}  // namespace parentry
