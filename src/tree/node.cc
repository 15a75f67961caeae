#include "tree/node.h"

#include <iterator>
#include <unordered_map>

#include "text/decimal.h"
#include "text/labels.h"
#include "text/text_sink.h"
#include "text/utf8.h"
#include "tree/colors.h"

namespace parentry {
namespace {

/// What stands before a child's line, and before the lines of its descendants.
struct Glyphs {
  std::string_view branch, lastBranch, continued, lastContinued;
};
constexpr Glyphs kBoxGlyphs = {"\u2523\u2578", "\u2517\u2578", "\u2503 ", "  "};  // ┣╸ ┗╸ ┃
constexpr Glyphs kAsciiGlyphs = {"|-", "`-", "| ", "  "};

/// The timestamp of the nodes that stand for no process.
const SharedText& fixedTimestamp() {
  static const SharedText kMidnight = SharedText::uncounted("00:00:00");
  return kMidnight;
}

/// Appends the label of `node`, or of the `folded` siblings it stands for (when more than one);
/// texts that come from outside are escaped.
void appendLabel(std::string& line, const Node& node, const RenderOptions& options,
                 uint32_t folded = 1) {
  if (folded > 1) {
    appendDecimal(line, folded);
    line += options.ascii ? "*[" : "\u00d7[";  // ×
    appendEscaped(line, node.displayString);
    line += ']';
    return;
  }
  if (node.labelKind != Node::LabelKind::kProcess) {
    if (options.color) line += kBlue;
    appendEscaped(line, node.displayString);
    if (options.color) line += kReset;
    return;
  }
  appendEscaped(line, node.displayString);
  line += "    ";
  if (options.color) line += kMagenta;
  appendDecimal(line, node.pid);
  if (options.color) line += kReset;
  if (options.timestamps) {
    line += "    ";
    if (options.color) line += kCyan;
    line += node.timestamp.view();
    if (options.color) line += kReset;
  }
  if (options.sources) {
    if (options.color) line += kRed;
    line += "    Aquired parent from -> ";
    line += node.source;
    if (options.color) line += kReset;
  }
}

/// Fetches the memory of a drawing's nodes ahead of their lines. A node, its list of children
/// and its leaves each lie anywhere (made in the records' order, not the tree's), and each
/// line's walk waits for them in turn: first the nodes are listed in the order of their lines,
/// pointers only (a short loop, whose loads of siblings overlap), then as each node's line is
/// drawn, the node a few lines on is fetched, for a nearer one its children and leaves, and for
/// a nearer one still what its leaves are made from.
class Lookahead {
 public:
  explicit Lookahead(const Node& root) {
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
      const Node* node = pending.back();
      pending.pop_back();
      order_.push_back(node);
      for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
        pending.push_back(child->get());
      }
    }
  }

  /// `node`'s line is drawn (the nodes are drawn in the order listed, some skipped: folded).
  void drawing(const Node* node) {
    while (next_ < order_.size() && order_[next_] != node) ++next_;
    if (next_ + kFar < order_.size()) {
      // The fields the walk reads span two lines.
      __builtin_prefetch(order_[next_ + kFar]);
      __builtin_prefetch(reinterpret_cast<const char*>(order_[next_ + kFar]) + 64);
    }
    if (next_ + kNear < order_.size()) {
      const Node* soon = order_[next_ + kNear];
      __builtin_prefetch(soon->children.data());
      __builtin_prefetch(soon->leaves.get());
    }
    if (next_ + kNearest < order_.size() && order_[next_ + kNearest]->leaves != nullptr) {
      order_[next_ + kNearest]->leaves->fetchAhead();
    }
  }

 private:
  // In lines: far enough for a fetch from memory to land, near enough to stay in the cache.
  static constexpr size_t kFar = 16;
  static constexpr size_t kNear = 8;
  static constexpr size_t kNearest = 4;
  std::vector<const Node*> order_;
  size_t next_ = 0;
};

/// Appends leaf `leaf` of `leaves`.
void appendLeaf(std::string& line, const Leaves& leaves, size_t leaf,
                const RenderOptions& options) {
  if (options.color) line += kYellow;
  leaves.appendLeafText(leaf, line);
  if (options.color) line += kReset;
}

/// Appends what a line shows: leaf `leaf` of `leaves`, or without leaves the label of `node`.
void appendLine(std::string& line, const Node& node, const Leaves* leaves, size_t leaf,
                uint32_t folded, const RenderOptions& options) {
  if (leaves != nullptr) {
    appendLeaf(line, *leaves, leaf, options);
  } else {
    appendLabel(line, node, options, folded);
  }
}

}  // namespace

Node::Node(int64_t pid_, SharedText path_, SharedText timestamp_, std::string_view source_,
           SharedText displayString_, NodeArena* arena)
    : Node(LabelKind::kProcess, pid_, std::move(path_), std::move(timestamp_), source_,
           std::move(displayString_), arena) {}

Node::Node(LabelKind kind, int64_t pid_, SharedText path_, SharedText timestamp_,
           std::string_view source_, SharedText displayString_, NodeArena* arena)
    : pid(pid_),
      children(Children::allocator_type(arena)),
      labelKind(kind),
      displayString(std::move(displayString_)),
      path(std::move(path_)),
      timestamp(std::move(timestamp_)),
      source(source_) {}

Node::~Node() {
  Children pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    if (node.use_count() == 1) {  // the last owner: take its children before it goes
      for (auto& child : node->children) pending.push_back(std::move(child));
      node->children.clear();
    }
  }
}

void Node::add(std::shared_ptr<Node> child) { children.push_back(std::move(child)); }

void Node::setLeaves(std::shared_ptr<const Leaves> given) {
  if (given != nullptr && given->leafCount() == 0) given.reset();
  leaves = std::move(given);
  leavesAt = static_cast<uint32_t>(children.size());
}

std::vector<uint32_t> Node::foldedCounts() const {
  std::vector<uint32_t> counts(children.size(), 1);
  // The first of each text, among the children that may fold.
  std::unordered_map<std::string_view, size_t> firstOf;
  for (size_t i = 0; i < children.size(); ++i) {
    const Node& child = *children[i];
    if (child.labelKind != LabelKind::kProcess || child.hasLinesBelow()) continue;
    auto [first, isFirst] = firstOf.try_emplace(child.displayString.view(), i);
    if (isFirst) continue;
    ++counts[first->second];
    counts[i] = 0;
  }
  return counts;
}

/// Calls visit(prefix, node, leaves, leaf, folded) for every line of the subtree in pre-order:
/// with `leaves` null, the line of `node`, standing for `folded` siblings; else leaf `leaf` of
/// `leaves`, which `node` holds. Stops when it returns false. Only the path from the root to the
/// current node is held.
template <typename Visit>
void Node::forEachLine(const RenderOptions& options, std::string_view first, std::string_view rest,
                       Visit visit) const {
  const Glyphs& glyphs = options.ascii ? kAsciiGlyphs : kBoxGlyphs;
  if (!visit(first, *this, nullptr, 0, 1)) return;
  // The lines below a node, by position: its children, its leaves among them just before
  // children[leavesAt].
  struct Level {
    const Node* node;
    size_t next;
    size_t leafCount;
    size_t prefixLength;           // length of the prefix that every line below `node` starts with
    std::vector<uint32_t> folded;  // with folding: foldedCounts() of the node
    size_t lastDrawn;              // the position of the last line drawn
    bool isLeaf(size_t at) const { return at >= node->leavesAt && at - node->leavesAt < leafCount; }
    size_t childAt(size_t at) const { return at < node->leavesAt ? at : at - leafCount; }
  };
  auto level = [&](const Node* node, size_t prefixLength) {
    size_t leafCount = node->leaves == nullptr ? 0 : node->leaves->leafCount();
    Level made{node, 0, leafCount, prefixLength, {}, node->children.size() + leafCount - 1};
    if (options.fold && node->children.size() > 1) {
      made.folded = node->foldedCounts();
      while (!made.isLeaf(made.lastDrawn) && made.folded[made.childAt(made.lastDrawn)] == 0) {
        --made.lastDrawn;
      }
    }
    return made;
  };
  Lookahead lookahead(*this);
  std::string prefix(rest);
  std::vector<Level> levels;
  levels.push_back(level(this, prefix.size()));
  while (!levels.empty()) {
    Level& parent = levels.back();
    const Node& holder = *parent.node;
    if (parent.next == holder.children.size() + parent.leafCount) {
      levels.pop_back();
      continue;
    }
    size_t at = parent.next++;
    bool last = at == parent.lastDrawn;
    prefix.resize(parent.prefixLength);
    if (parent.isLeaf(at)) {
      prefix += last ? glyphs.lastBranch : glyphs.branch;
      if (!visit(prefix, holder, holder.leaves.get(), at - holder.leavesAt, 1)) return;
      continue;
    }
    size_t index = parent.childAt(at);
    uint32_t folded = parent.folded.empty() ? 1 : parent.folded[index];
    if (folded == 0) continue;  // drawn in an earlier sibling's line
    const Node* child = holder.children[index].get();
    lookahead.drawing(child);
    size_t inherited = prefix.size();
    prefix += last ? glyphs.lastBranch : glyphs.branch;
    if (!visit(prefix, *child, nullptr, 0, folded)) return;
    prefix.resize(inherited);
    prefix += last ? glyphs.lastContinued : glyphs.continued;
    if (child->hasLinesBelow()) levels.push_back(level(child, prefix.size()));
  }
}

std::vector<std::string> Node::treeLines(const RenderOptions& options, std::string_view first,
                                         std::string_view rest) const {
  std::vector<std::string> lines;
  forEachLine(options, first, rest,
              [&](std::string_view prefix, const Node& node, const Leaves* of, size_t leaf,
                  uint32_t folded) {
                std::string line(prefix);
                appendLine(line, node, of, leaf, folded, options);
                lines.push_back(std::move(line));
                return true;
              });
  return lines;
}

void Node::drawTree(const RenderOptions& options, TextSink& sink) const {
  std::string line;
  bool firstLine = true;
  forEachLine(options, "", "",
              [&](std::string_view prefix, const Node& node, const Leaves* of, size_t leaf,
                  uint32_t folded) {
                line.clear();
                if (!firstLine) line += '\n';
                firstLine = false;
                line += prefix;
                appendLine(line, node, of, leaf, folded, options);
                sink.write(line);
                return !sink.done();
              });
}

std::string Node::treeText(const RenderOptions& options) const {
  StringSink sink;
  drawTree(options, sink);
  return std::move(sink.text);
}

std::shared_ptr<Node> makePlistNode(const SharedText& path, NodeArena* arena) {
  return makeNode(arena, Node::LabelKind::kPlist, -1, path, fixedTimestamp(), kSourceLaunchdXpc,
                  path);
}

std::shared_ptr<Node> makeUnitNode(const std::string& file, std::optional<uint32_t> user,
                                   NodeArena* arena) {
  std::string label;
  if (user) {
    // A user's manager says what it likes: its nodes never pass for the system's, and the tag
    // comes first, so that no padding of the path can push it out of a cut view.
    label += "(user ";
    appendDecimal(label, *user);
    label += ") ";
  }
  label += file;
  return makeNode(arena, Node::LabelKind::kUnit, -1, file, fixedTimestamp(), kSourceSystemdUnit,
                  label);
}

std::shared_ptr<Node> makeNoProcessNode(NodeArena* arena) {
  static const SharedText kLabel = SharedText::uncounted("(sockets held by no process in view)");
  return makeNode(arena, Node::LabelKind::kNoProcess, -1, kLabel, fixedTimestamp(), kSourceNetwork,
                  kLabel);
}

}  // namespace parentry
