// The linking of a snapshot's process nodes into the tree of a mode: each node is attached
// under the node of its parent, and the resolved tree adds the nodes of launch jobs and service
// units and the leaves of sockets.
#pragma once

#include <memory>

namespace parentry {

class Node;
class ProcessCollector;

/// The standard tree: each process under the node of its BSD parent, in the records' order. A
/// process whose parent has no node stays unattached, and so does everything below it; the root
/// never gets a parent, even when its record names one.
void linkStandardTree(const ProcessCollector& pc, const std::shared_ptr<Node>& rootNode);

/// The resolved tree: a process of a launch job under that job's node (made below the root for
/// the job's first process, and without socket leaves); a process that its service unit started
/// under the unit's node (made the same way); every other process under the node of its true
/// parent, or unattached when that has none. With `leaves`, each process not under a launch job
/// also gets one leaf per socket that has a type, after the children linked before it: its
/// record gives its list of sockets to its node, as the node's leaves (the nodes of processes
/// that share one list share it).
void linkResolvedTree(ProcessCollector& pc, const std::shared_ptr<Node>& rootNode, bool leaves);

/// Hangs the node of the sockets that no process of the snapshot holds below the root, after
/// its other children, when there are any; with `leaves`, one leaf per socket below it.
void linkSocketsHeldByNoProcess(const ProcessCollector& pc, Node& rootNode, bool leaves);

}  // namespace parentry
