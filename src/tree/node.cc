#include "tree/node.h"

#include "app/arg_manager.h"
#include "platform/platform.h"
#include "text/utf8.h"
#include "tree/colors.h"

namespace parentry {
namespace {

constexpr std::string_view kBranch = "\u2523\u2578";      // ┣╸
constexpr std::string_view kLastBranch = "\u2517\u2578";  // ┗╸
constexpr std::string_view kContinue = "\u2503 ";         // ┃
constexpr std::string_view kLastContinue = "  ";

void appendLabel(std::string& line, const Node& node, const RenderOptions& options) {
  // Paths come from outside; a control character in them must not reach the terminal.
  std::string display = escapeControls(node.displayString);
  if (node.path.ends_with(".plist")) {
    line += options.color ? blue(display) : display;
    return;
  }
  if (node.displayString.starts_with("UDP") || node.displayString.starts_with("TCP")) {
    line += options.color ? yellow(display) : display;
    return;
  }
  line += display;
  line += "    ";
  std::string pid = std::to_string(node.pid);
  line += options.color ? magenta(pid) : pid;
  if (options.timestamps) {
    line += "    ";
    line += options.color ? cyan(node.timestamp) : node.timestamp;
  }
  if (options.sources) {
    std::string source = "    Aquired parent from -> " + node.source;
    line += options.color ? red(source) : source;
  }
}

}  // namespace

Node::Node(int64_t pid_, std::string path_, std::string timestamp_, std::string source_,
           std::string displayString_)
    : pid(pid_),
      path(std::move(path_)),
      timestamp(std::move(timestamp_)),
      source(std::move(source_)),
      displayString(std::move(displayString_)) {}

Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending = std::move(children);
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

Node* Node::searchPlist(std::string_view value) {
  // Iterative pre-order: the tree can be as deep as the process table is long.
  std::vector<Node*> pending{this};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    if (node->path == value) return node;
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
      pending.push_back(child->get());
    }
  }
  return nullptr;
}

template <typename Visit>
void Node::forEachLine(std::string_view first, std::string_view rest, Visit visit) const {
  visit(first, *this);
  struct Level {
    const Node* node;
    size_t next;
    size_t prefixLength;  // length of the prefix that every line below `node` starts with
  };
  std::string prefix(rest);
  std::vector<Level> levels{{this, 0, prefix.size()}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.node->children.size()) {
      levels.pop_back();
      continue;
    }
    const Node* child = level.node->children[level.next].get();
    bool last = ++level.next == level.node->children.size();
    prefix.resize(level.prefixLength);
    size_t inherited = prefix.size();
    prefix += last ? kLastBranch : kBranch;
    visit(prefix, *child);
    prefix.resize(inherited);
    prefix += last ? kLastContinue : kContinue;
    levels.push_back({child, 0, prefix.size()});
  }
}

std::vector<std::string> Node::treeLines(const RenderOptions& options, std::string_view first,
                                         std::string_view rest) const {
  std::vector<std::string> lines;
  forEachLine(first, rest, [&](std::string_view prefix, const Node& node) {
    std::string line(prefix);
    appendLabel(line, node, options);
    lines.push_back(std::move(line));
  });
  return lines;
}

std::string Node::treeText(const RenderOptions& options) const {
  std::string text;
  bool firstLine = true;
  forEachLine("", "", [&](std::string_view prefix, const Node& node) {
    if (!firstLine) text += '\n';
    firstLine = false;
    text += prefix;
    appendLabel(text, node, options);
  });
  return text;
}

void Node::printTree(const ArgManager& options, Platform& platform, std::string& out) const {
  std::string text = treeText(renderOptionsOf(options));
  if (options.toFile) {
    if (!platform.writeFileAtomically(*options.toFile, text)) appendWriteFailure(out);
    return;
  }
  out += text;
  out += '\n';
}

RenderOptions renderOptionsOf(const ArgManager& options) {
  return RenderOptions{options.color, options.timestamps, options.sources};
}

void appendWriteFailure(std::string& out) {
  out += "Could not write Parentry output to specified file\n";
}

}  // namespace parentry
