#include "tree/lineage.h"

#include <memory>
#include <vector>

#include "tree/node.h"

namespace parentry {

bool keepLineage(Node& root, const Node& target) {
  // Depth-first; `path` holds each node from the root down to the current one, with the
  // position of the child that is visited next.
  struct Level {
    Node* node;
    size_t next;
  };
  std::vector<Level> path{{&root, 0}};
  while (path.back().node != &target) {
    Level& level = path.back();
    if (level.next == level.node->children.size()) {
      path.pop_back();
      if (path.empty()) return false;
      continue;
    }
    Node* child = level.node->children[level.next++].get();
    // A group holds socket leaves only, and is held by many: it is not searched.
    if (child->labelKind == Node::LabelKind::kGroup) continue;
    path.push_back({child, 0});
  }
  path.pop_back();  // the target keeps all it has
  for (Level& level : path) {
    std::shared_ptr<Node> onTheWay = std::move(level.node->children[level.next - 1]);
    level.node->children.clear();
    level.node->children.push_back(std::move(onTheWay));
  }
  return true;
}

}  // namespace parentry
