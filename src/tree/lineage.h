// One process's story in a drawn tree: the chain from the root down to it, then all below it.
#pragma once

#include <cstddef>
#include <unordered_set>

namespace parentry {

class Node;

/// The nodes of the tree below `root`, `root` among them. Without recursion.
std::unordered_set<const Node*> processNodesIn(const Node& root);

/// Cuts the tree below `root` down to the chains of nodes that lead from `root` to each of
/// `targets` that is in it, and the whole subtree of each: every node on the way keeps only the
/// children that lead on (in their order), and no leaves, and a target keeps all it has. Returns
/// how many of the targets are in the tree; when none is, the tree stays as it was. Without
/// recursion: a chain can be as deep as the process table is long.
size_t keepLineages(Node& root, const std::unordered_set<const Node*>& targets);

/// keepLineages() for one target; false when it is not in the tree.
bool keepLineage(Node& root, const Node& target);

}  // namespace parentry
