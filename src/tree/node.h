// One node of the display tree (a process, a launch job's property list, or a socket) and the
// drawing of a subtree as lines with branch glyphs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parentry {

class ArgManager;
class Platform;

/// The label and line options the renderer reads from the option set.
struct RenderOptions {
  bool color = true;
  bool timestamps = false;
  bool sources = false;
};

class Node {
 public:
  Node(int64_t pid, std::string path, std::string timestamp, std::string source,
       std::string displayString);
  /// Releases the subtree without recursion: a chain of processes can be very deep.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const int64_t pid;  ///< -1 for plist nodes and network leaves
  const std::string path;
  const std::string timestamp;
  const std::string source;
  const std::string displayString;
  std::vector<std::shared_ptr<Node>> children;

  /// Appends `child` to `children`, without any check.
  void add(std::shared_ptr<Node> child);

  /// The first node of this subtree, in depth-first pre-order, whose `path` equals `value`; null
  /// when there is none.
  Node* searchPlist(std::string_view value);

  /// The lines of this subtree, without terminators: `first` before this node's own line, `rest`
  /// before every line of its descendants.
  std::vector<std::string> treeLines(const RenderOptions& options, std::string_view first = "",
                                     std::string_view rest = "") const;

  /// The subtree's lines joined by "\n", with no terminator after the last.
  std::string treeText(const RenderOptions& options) const;

  /// Draws the subtree and appends it to `out` followed by "\n", or, when the option set names an
  /// output file, writes it there instead; on failure appends the one failure message.
  void printTree(const ArgManager& options, Platform& platform, std::string& out) const;

 private:
  template <typename Visit>
  void forEachLine(std::string_view first, std::string_view rest, Visit visit) const;
};

/// The option set's rendering choices.
RenderOptions renderOptionsOf(const ArgManager& options);

/// Appends "Could not write Parentry output to specified file" and a newline.
void appendWriteFailure(std::string& out);

}  // namespace parentry
