// One process's story in a drawn tree: the chain from the root down to it, then all below it.
#pragma once

namespace parentry {

class Node;

/// Cuts the tree below `root` down to the chain of nodes that leads from `root` to `target`,
/// and the whole subtree of `target`: each node on the way keeps only the child that leads on.
/// Returns false, and leaves the tree as it was, when `target` is not in it. Without recursion:
/// a chain can be as deep as the process table is long.
bool keepLineage(Node& root, const Node& target);

}  // namespace parentry
