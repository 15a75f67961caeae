// One node of the display tree (a process, a launch job's property list, or a socket) and the
// drawing of a subtree as lines with branch glyphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/shared_text.h"
#include "tree/node_arena.h"

namespace parentry {

class TextSink;

/// What a drawn line shows besides the label.
struct RenderOptions {
  bool color = true;
  bool timestamps = false;
  bool sources = false;
  bool ascii = false;  ///< branches as "|-", "`-" and "| " instead of box-drawing glyphs
  /// Siblings that are processes with the same text and no children (no socket leaves either)
  /// are drawn as one line in the place of the first, "N×[text]" ("N*[text]" in ASCII).
  bool fold = false;
};

/// The socket leaves of a node: lines below it that stand for no node, each made as it is
/// drawn. Several nodes can hold one (the processes that share a descriptor table share their
/// sockets). Each text is one the program makes itself, printable ASCII, and is drawn as it is.
class Leaves {
 public:
  virtual ~Leaves() = default;
  /// How many leaves there are.
  virtual size_t leafCount() const = 0;
  /// Appends the text of leaf `i` (less than leafCount()) to `out`.
  virtual void appendLeafText(size_t i, std::string& out) const = 0;
  /// Fetches into the processor's cache what the first texts are made from, ahead of their
  /// lines; changes nothing.
  virtual void fetchAhead() const {}
};

class Node {
 public:
  /// What the node stands for, fixed by whoever makes it (never told from its texts, which a
  /// process chooses): a launch job's property list or a service unit shows its text alone, in
  /// blue, and so does the node of the sockets that no process holds; a process shows its pid
  /// and the chosen extras, whatever its path. (A socket's leaf shows its text alone, in
  /// yellow.)
  enum class LabelKind : uint8_t { kProcess, kPlist, kUnit, kNoProcess };

  /// The list of a node's children; it takes its room where the node was made.
  using Children = std::vector<std::shared_ptr<Node>, ArenaAllocator<std::shared_ptr<Node>>>;

  /// The node of a process. The texts are shared, not copied (a process's record holds the same
  /// ones); `source` is viewed, and must outlive the node: it is one of the static labels of
  /// text/labels.h (or a literal). Its list of children takes its room from `arena`, or from
  /// the heap when null.
  Node(int64_t pid, SharedText path, SharedText timestamp, std::string_view source,
       SharedText displayString, NodeArena* arena = nullptr);
  /// A node of the given kind, otherwise as above.
  Node(LabelKind kind, int64_t pid, SharedText path, SharedText timestamp, std::string_view source,
       SharedText displayString, NodeArena* arena = nullptr);
  /// Releases the subtree without recursion: a chain of processes can be very deep.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // What linking and drawing touch on every node comes first, on the cache line it starts.
  const int64_t pid;  ///< -1 for every node that is no process's
  Children children;
  /// Its socket leaves, drawn among its children just before children[leavesAt] (after them
  /// all when leavesAt is their number); null when it has none.
  std::shared_ptr<const Leaves> leaves;
  uint32_t leavesAt = 0;
  const LabelKind labelKind;
  /// Set again once, for a process whose arguments are read after the tree is cut to what is
  /// shown (--pid with --args).
  SharedText displayString;
  const SharedText path;
  const SharedText timestamp;
  const std::string_view source;

  /// Appends `child` to `children`, without any check.
  void add(std::shared_ptr<Node> child);
  /// Gives the node `leaves` (when they are not empty), drawn after the children it has now
  /// and before those added later; in place of any it had.
  void setLeaves(std::shared_ptr<const Leaves> leaves);
  /// Whether it draws a line below its own.
  bool hasLinesBelow() const { return !children.empty() || leaves != nullptr; }

  /// The lines of this subtree, without terminators: `first` before this node's own line, `rest`
  /// before every line of its descendants.
  std::vector<std::string> treeLines(const RenderOptions& options, std::string_view first = "",
                                     std::string_view rest = "") const;

  /// Draws the subtree into `sink`, line by line, the lines joined by "\n" with none after the
  /// last. Stops early once the sink is done. Memory grows with the depth, not with the lines'
  /// size (a pointer per node is listed first, to fetch them ahead).
  void drawTree(const RenderOptions& options, TextSink& sink) const;

  /// The drawing of drawTree() as one text.
  std::string treeText(const RenderOptions& options) const;

 private:
  template <typename Visit>
  void forEachLine(const RenderOptions& options, std::string_view first, std::string_view rest,
                   Visit visit) const;
  /// How each child is drawn when siblings are folded: the number of siblings its line stands
  /// for (1 for a line of its own), 0 for one folded into an earlier sibling's line.
  std::vector<uint32_t> foldedCounts() const;
};

/// A node made in `arena` (the heap when null), with its list of children: Node's arguments
/// without the arena.
template <class... Arguments>
std::shared_ptr<Node> makeNode(NodeArena* arena, Arguments&&... arguments) {
  // On the heap, the node's block keeps no allocator, and stays in the smaller size class.
  if (arena == nullptr) return std::make_shared<Node>(std::forward<Arguments>(arguments)..., arena);
  return std::allocate_shared<Node>(ArenaAllocator<Node>(arena),
                                    std::forward<Arguments>(arguments)..., arena);
}

// Each of these nodes is made in `arena`, or on the heap when it is null.
/// The node of a launch job's property list.
std::shared_ptr<Node> makePlistNode(const SharedText& path, NodeArena* arena = nullptr);
/// The node of a service unit that has a file: its path is the file, and it shows the file, for
/// a unit of a user's own manager after "(user UID) ".
std::shared_ptr<Node> makeUnitNode(const std::string& file, std::optional<uint32_t> user,
                                   NodeArena* arena = nullptr);
/// The node of the sockets that no process holds (kNoProcess): a place below the root that
/// no process's line can be taken for, as it shows no pid.
std::shared_ptr<Node> makeNoProcessNode(NodeArena* arena = nullptr);

}  // namespace parentry
