#include "tree/lineage.h"

#include <iterator>
#include <memory>
#include <vector>

#include "tree/node.h"

namespace parentry {
namespace {

/// How many of `targets` are in the subtree below `node` (not counting `node`).
size_t targetsBelow(const Node& node, const std::unordered_set<const Node*>& targets) {
  size_t found = 0;
  std::vector<const Node*> pending{&node};
  while (!pending.empty()) {
    const Node* next = pending.back();
    pending.pop_back();
    for (const auto& child : next->children) {
      if (targets.contains(child.get())) ++found;
      pending.push_back(child.get());
    }
  }
  return found;
}

}  // namespace

size_t keepLineages(Node& root, const std::unordered_set<const Node*>& targets) {
  if (targets.contains(&root)) return 1 + targetsBelow(root, targets);
  // Depth-first; `path` holds each node from the root down to the current one, the position of
  // the child visited next, and the children seen so far that lead to a target. A node is cut
  // to those once all of its children are seen; one that leads nowhere is left alone (its
  // parent drops it), so that nothing changes when no target is found.
  struct Level {
    Node* node;
    size_t next = 0;
    std::vector<std::shared_ptr<Node>> leading;
  };
  size_t found = 0;
  std::vector<Level> path;
  path.push_back({&root});
  while (!path.empty()) {
    Level& level = path.back();
    if (level.next < level.node->children.size()) {
      const std::shared_ptr<Node>& child = level.node->children[level.next++];
      if (targets.contains(child.get())) {
        found += 1 + targetsBelow(*child, targets);  // a target keeps all it has
        level.leading.push_back(child);
      } else {
        path.push_back({child.get()});
      }
      continue;
    }
    bool leads = !level.leading.empty();
    if (leads) {  // its leaves lead nowhere either
      level.node->children.assign(std::make_move_iterator(level.leading.begin()),
                                  std::make_move_iterator(level.leading.end()));
      level.node->setLeaves(nullptr);
    }
    path.pop_back();
    if (leads && !path.empty()) {
      Level& parent = path.back();
      parent.leading.push_back(parent.node->children[parent.next - 1]);
    }
  }
  return found;
}

bool keepLineage(Node& root, const Node& target) { return keepLineages(root, {&target}) > 0; }

std::unordered_set<const Node*> processNodesIn(const Node& root) {
  std::unordered_set<const Node*> nodes;
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    nodes.insert(node);
    for (const auto& child : node->children) pending.push_back(child.get());
  }
  return nodes;
}

}  // namespace parentry
