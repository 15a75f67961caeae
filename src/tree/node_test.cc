#include "tree/node.h"

#include <gtest/gtest.h>

#include "text/text_sink.h"

namespace parentry {
namespace {

std::shared_ptr<Node> process(int64_t pid, const std::string& path) {
  return std::make_shared<Node>(pid, path, "2024-03-01 09:15:07", "parent_process", path);
}
std::shared_ptr<Node> plist(const std::string& path) { return makePlistNode(path); }

/// Leaves of the texts given.
class TextLeaves : public Leaves {
 public:
  explicit TextLeaves(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  size_t leafCount() const override { return texts_.size(); }
  void appendLeafText(size_t i, std::string& out) const override { out += texts_[i]; }

 private:
  std::vector<std::string> texts_;
};

std::shared_ptr<const Leaves> leaves(std::vector<std::string> texts) {
  return std::make_shared<const TextLeaves>(std::move(texts));
}

// Colour, timestamps and sources are off; `ascii` keeps its default of false, so box-drawing
// glyphs are used.
constexpr RenderOptions kPlain{false, false, false};

// Ends every line with a newline, the last one too, whereas treeText() puts newlines only between
// lines.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The root R (pid 1) holding a plist node with one process, and a process with a UDP leaf.
std::shared_ptr<Node> fiveLineTree() {
  auto root = process(1, "R");
  auto job = plist("J.plist");
  job->add(process(120, "X"));
  auto y = process(130, "Y");
  y->setLeaves(leaves({"UDP - Local Port: 53"}));
  root->add(job);
  root->add(y);
  return root;
}

// X sits below a child that has a sibling after it, so its prefix starts with "┃ "; the UDP leaf
// sits below the last child and gets two spaces instead.
TEST(NodeTest, DrawsTheFiveLineExample) {
  EXPECT_EQ(fiveLineTree()->treeText(kPlain),
            "R    1\n"
            "┣╸J.plist\n"
            "┃ ┗╸X    120\n"
            "┗╸Y    130\n"
            "  ┗╸UDP - Local Port: 53");
}

TEST(NodeTest, LeavesAreDrawnAmongTheChildrenWhereTheyWereGivenUnderEachHolder) {
  // One list of two leaves, held by a, given before its child c, and by b, after its child
  // "first"; b's own leaves, given again later, take their place; a node without children.
  auto shared = leaves({"UDP - Local Port: 1", "UDP - Local Port: 2"});
  auto root = process(1, "R"), a = process(2, "a"), b = process(3, "b"), c = process(4, "c");
  auto d = process(6, "d");
  a->setLeaves(shared);
  a->add(c);
  b->add(process(5, "first"));
  b->setLeaves(leaves({"UDP - Local Port: 9"}));
  b->setLeaves(shared);
  d->setLeaves(leaves({"UDP - Local Port: 3"}));
  d->setLeaves(leaves({}));  // none: it has no line below its own
  root->add(a);
  root->add(b);
  root->add(d);
  EXPECT_EQ(joined(root->treeLines(kPlain)),
            "R    1\n"
            "┣╸a    2\n"
            "┃ ┣╸UDP - Local Port: 1\n"
            "┃ ┣╸UDP - Local Port: 2\n"
            "┃ ┗╸c    4\n"
            "┣╸b    3\n"
            "┃ ┣╸first    5\n"
            "┃ ┣╸UDP - Local Port: 1\n"
            "┃ ┗╸UDP - Local Port: 2\n"
            "┗╸d    6\n");
  EXPECT_EQ(root->treeText(kPlain) + "\n", joined(root->treeLines(kPlain)));
  EXPECT_EQ(a->leaves, b->leaves) << "one list, not a copy each";
  EXPECT_EQ(d->leaves, nullptr);
}

TEST(NodeTest, FoldingDrawsIdenticalChildlessSiblingsAsOneLineInThePlaceOfTheFirst) {
  // Under the root: w w x w(with a child) w y(with a socket) y, and a job holding w w.
  auto root = process(1, "/sbin/init");
  root->add(process(2, "/w"));
  root->add(process(3, "/w"));
  root->add(process(4, "/x"));
  auto parent = process(5, "/w");
  parent->add(process(6, "/c"));
  root->add(parent);
  root->add(process(7, "/w"));
  auto holder = process(8, "/y");
  holder->setLeaves(leaves({"UDP - Local Port: 53"}));
  root->add(holder);
  root->add(process(9, "/y"));
  auto job = plist("/j.plist");
  job->add(process(10, "/w"));
  job->add(process(11, "/w"));
  root->add(job);
  root->add(process(12, "/w\x1b"));  // another text; shown escaped, like any path
  root->add(process(13, "/w\x1b"));
  RenderOptions fold = kPlain;
  fold.fold = true;
  EXPECT_EQ(root->treeText(fold),
            "/sbin/init    1\n"
            "┣╸3×[/w]\n"  // 2, 3 and 7; 5 has a child
            "┣╸/x    4\n"
            "┣╸/w    5\n"
            "┃ ┗╸/c    6\n"
            "┣╸/y    8\n"  // it has a socket leaf
            "┃ ┗╸UDP - Local Port: 53\n"
            "┣╸/y    9\n"
            "┣╸/j.plist\n"
            "┃ ┗╸2×[/w]\n"
            "┗╸2×[/w\\x1b]");
  fold.ascii = true;
  EXPECT_EQ(job->treeText(fold), "/j.plist\n`-2*[/w]");
  // The last line is the last that is drawn, when later siblings are folded into earlier ones.
  auto tail = process(1, "/sbin/init");
  tail->add(process(2, "/w"));
  tail->add(process(3, "/x"));
  tail->add(process(4, "/w"));
  fold.ascii = false;
  EXPECT_EQ(tail->treeText(fold), "/sbin/init    1\n┣╸2×[/w]\n┗╸/x    3");
  // Leaves are never folded: here the last line is a leaf, the sibling after it being folded.
  auto mixed = process(1, "/sbin/init");
  mixed->add(process(2, "/w"));
  mixed->setLeaves(leaves({"UDP - Local Port: 53"}));
  mixed->add(process(3, "/w"));
  EXPECT_EQ(mixed->treeText(fold), "/sbin/init    1\n┣╸2×[/w]\n┗╸UDP - Local Port: 53");
  // Without the option nothing is folded.
  EXPECT_EQ(tail->treeText(kPlain), "/sbin/init    1\n┣╸/w    2\n┣╸/x    3\n┗╸/w    4");
}

TEST(NodeTest, PrefixesAccumulateWithDepth) {
  // a ─ b (not last) ─ c (last) ─ d ; a ─ e (last) ─ f (not last), g (last)
  auto a = process(1, "a"), b = process(2, "b"), c = process(3, "c"), d = process(4, "d");
  auto e = process(5, "e"), f = process(6, "f"), g = process(7, "g");
  a->add(b);
  b->add(c);
  c->add(d);
  a->add(e);
  e->add(f);
  e->add(g);
  // The prefix of d is built level by level: "┃ " because b has e after it, two spaces because c
  // is last, then its own "┗╸".
  EXPECT_EQ(joined(a->treeLines(kPlain)),
            "a    1\n"
            "┣╸b    2\n"
            "┃ ┗╸c    3\n"
            "┃   ┗╸d    4\n"
            "┗╸e    5\n"
            "  ┣╸f    6\n"
            "  ┗╸g    7\n");
  // The two prefixes: the first before the node's own line, the second before the rest.
  EXPECT_EQ(joined(e->treeLines(kPlain, "F", "R")), "Fe    5\nR┣╸f    6\nR┗╸g    7\n");
  // A node drawn on its own is the root of its drawing, so nothing of its place under c shows.
  EXPECT_EQ(joined(d->treeLines(kPlain)), "d    4\n");
}

TEST(NodeTest, AsciiBranchesTakeThePlaceOfTheBoxDrawingGlyphs) {
  RenderOptions ascii = kPlain;
  ascii.ascii = true;
  auto a = process(1, "a"), b = process(2, "b"), c = process(3, "c"), d = process(4, "d");
  auto e = process(5, "e");
  a->add(b);
  b->add(c);
  c->add(d);
  b->setLeaves(leaves({"UDP - Local Port: 53"}));
  a->add(e);
  EXPECT_EQ(a->treeText(ascii),
            "a    1\n"
            "|-b    2\n"
            "| |-c    3\n"
            "| | `-d    4\n"
            "| `-UDP - Local Port: 53\n"
            "`-e    5");
  EXPECT_EQ(joined(b->treeLines(ascii, "F", "R")),
            "Fb    2\nR|-c    3\nR| `-d    4\nR`-UDP - Local Port: 53\n");
}

TEST(NodeTest, ColoursEveryKindOfLineExactly) {
  auto root = process(1, "/sbin/launchd");
  root->add(plist("/Library/LaunchDaemons/a.plist"));
  root->setLeaves(leaves({"TCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED"}));
  struct Case {
    RenderOptions options;
    std::string expected;
  } cases[] = {
      {{true, false, false},
       "/sbin/launchd    \x1b[0;35m1\x1b[0;0m\n"
       "┣╸\x1b[0;34m/Library/LaunchDaemons/a.plist\x1b[0;0m\n"
       "┗╸\x1b[0;33mTCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED\x1b[0;0m"},
      {{true, true, true},
       "/sbin/launchd    \x1b[0;35m1\x1b[0;0m    \x1b[0;36m2024-03-01 09:15:07\x1b[0;0m"
       "\x1b[0;31m    Aquired parent from -> parent_process\x1b[0;0m\n"
       "┣╸\x1b[0;34m/Library/LaunchDaemons/a.plist\x1b[0;0m\n"
       "┗╸\x1b[0;33mTCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED\x1b[0;0m"},
      {{false, true, true},
       "/sbin/launchd    1    2024-03-01 09:15:07    Aquired parent from -> parent_process\n"
       "┣╸/Library/LaunchDaemons/a.plist\n"
       "┗╸TCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED"},
      {{false, false, true},
       "/sbin/launchd    1    Aquired parent from -> parent_process\n"
       "┣╸/Library/LaunchDaemons/a.plist\n"
       "┗╸TCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED"},
  };
  for (const Case& c : cases) EXPECT_EQ(root->treeText(c.options), c.expected);
}

TEST(NodeTest, AProcessLineIsAProcessLineWhateverItsPathAndAJobWhateverItsText) {
  // The kind is what the node was made as: a process chooses its path and its arguments.
  struct Case {
    std::shared_ptr<Node> node;
    std::string expected;
  } cases[] = {
      {process(7, "/opt/odd.plist"), "/opt/odd.plist    7"},
      {process(7, "TCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED"),
       "TCP - 10.0.0.5:901 -> 10.0.0.9:443 - ESTABLISHED    7"},
      {process(7, "UDP - Local Port: 53"), "UDP - Local Port: 53    7"},
      {process(-1, "x"), "x    -1"},
      {plist("/Library/LaunchDaemons/job"), "/Library/LaunchDaemons/job"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.node->treeText(kPlain), c.expected);
  EXPECT_EQ(process(7, "/opt/odd.plist")->treeText({true, false, false}),
            "/opt/odd.plist    \x1b[0;35m7\x1b[0;0m")
      << "not in a job's colour";
  EXPECT_EQ(process(7, "/opt/odd.plist")->labelKind, Node::LabelKind::kProcess);
}

TEST(NodeTest, EscapesControlCharactersInDisplayedPaths) {
  auto root = process(1, "/tmp/evil\x1b]0;owned\x07name\nsecond line\x7f\u0085\u009f\u00a0");
  root->add(plist("/Library/Launch\tDaemons/x\r.plist"));
  EXPECT_EQ(root->treeText({true, false, false}),
            "/tmp/evil\\x1b]0;owned\\x07name\\x0asecond line\\x7f\\x85\\x9f\u00a0    "
            "\x1b[0;35m1\x1b[0;0m\n"
            "┗╸\x1b[0;34m/Library/Launch\\x09Daemons/x\\x0d.plist\x1b[0;0m");
  EXPECT_EQ(root->children[0]->path, "/Library/Launch\tDaemons/x\r.plist") << "kept raw";
}

TEST(NodeTest, DrawsAndReleasesVeryDeepChainsWithoutRecursion) {
  // Deep enough to overflow the stack of a recursive walk or destructor.
  auto chain = [](int depth) {
    auto root = process(1, "p");
    Node* tip = root.get();
    for (int i = 0; i < depth; ++i) {
      auto child = process(i + 2, "p");
      tip->add(child);
      tip = child.get();
    }
    return root;
  };
  chain(1000000).reset();
  // The drawing itself grows with the square of the depth; a shallower chain shows its shape.
  std::vector<std::string> lines = chain(3000)->treeLines(kPlain);
  ASSERT_EQ(lines.size(), 3001u);
  EXPECT_EQ(lines[3], "    ┗╸p    4");
  EXPECT_EQ(lines[3000], std::string(2 * 2999, ' ') + "┗╸p    3001");
}

TEST(NodeTest, StreamsLineByLineAndStopsWhenTheSinkIsDone) {
  // A sink that takes two lines, then is done.
  class TwoLines : public TextSink {
   public:
    void write(std::string_view piece) override { pieces.emplace_back(piece); }
    bool done() const override { return pieces.size() >= 2; }
    std::vector<std::string> pieces;
  } sink;
  fiveLineTree()->drawTree(kPlain, sink);
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"R    1", "\n┣╸J.plist"}));
}

TEST(NodeTest, MakesPlistNodes) {
  auto job = makePlistNode("/Library/LaunchDaemons/a.plist");
  EXPECT_EQ(job->pid, -1);
  EXPECT_EQ(job->path, "/Library/LaunchDaemons/a.plist");
  EXPECT_EQ(job->timestamp, "00:00:00");
  EXPECT_EQ(job->source, "launchd_xpc");
  EXPECT_EQ(job->displayString, "/Library/LaunchDaemons/a.plist");
  EXPECT_TRUE(job->children.empty());
  EXPECT_FALSE(job->hasLinesBelow());
}

TEST(NodeTest, DrawsTheTextsItSharesAfterTheirOtherHoldersHaveGone) {
  std::shared_ptr<Node> node;
  {
    // As a record holds them: the node takes shares, not copies.
    SharedText path(std::string("/usr/sbin/sshd"));
    SharedText started(std::string("2024-03-01 09:15:07"));
    node = std::make_shared<Node>(22, path, started, "parent_process", path);
    EXPECT_TRUE(node->path.sameBlock(path));
    EXPECT_TRUE(node->displayString.sameBlock(path));
  }
  EXPECT_EQ(node->treeText({false, true, true}),
            "/usr/sbin/sshd    22    2024-03-01 09:15:07    Aquired parent from -> parent_process");
  EXPECT_EQ(node->treeText({true, true, true}),
            "/usr/sbin/sshd    \x1b[0;35m22\x1b[0;0m    \x1b[0;36m2024-03-01 09:15:07\x1b[0;0m"
            "\x1b[0;31m    Aquired parent from -> parent_process\x1b[0;0m");
  auto job = makePlistNode("/a.plist");
  EXPECT_TRUE(job->displayString.sameBlock(job->path)) << "one text, shown and found";
}

TEST(NodeTest, MakesUnitNodesThatDrawAsTheirFileWhateverItIsNamed) {
  struct Case {
    std::string file;
    std::optional<uint32_t> user;
    std::string drawn;  // with colour
  } cases[] = {
      {"/lib/systemd/system/ssh.service", std::nullopt,
       "\x1b[0;34m/lib/systemd/system/ssh.service\x1b[0;0m"},
      {"/home/a/.config/systemd/user/x.service", 1000,
       "\x1b[0;34m(user 1000) /home/a/.config/systemd/user/x.service\x1b[0;0m"},
      // Named like a plist or like a socket, it is still a unit's line.
      {"/etc/a.plist", std::nullopt, "\x1b[0;34m/etc/a.plist\x1b[0;0m"},
      {"TCP - 1.2.3.4:1", 0, "\x1b[0;34m(user 0) TCP - 1.2.3.4:1\x1b[0;0m"},
      // The tag comes first: no padding of the path pushes it out of a view cut to its width.
      {"/lib/systemd/system/ssh.service" + std::string(4000, ' '), 1000,
       "\x1b[0;34m(user 1000) /lib/systemd/system/ssh.service" + std::string(4000, ' ') +
           "\x1b[0;0m"},
  };
  for (const Case& c : cases) {
    auto unit = makeUnitNode(c.file, c.user);
    EXPECT_EQ(unit->labelKind, Node::LabelKind::kUnit);
    EXPECT_EQ(unit->pid, -1);
    EXPECT_EQ(unit->path, c.file);
    EXPECT_EQ(unit->timestamp, "00:00:00");
    EXPECT_EQ(unit->source, "systemd_unit");
    EXPECT_EQ(unit->treeText({true, true, true}), c.drawn) << c.file;
  }
}

}  // namespace
}  // namespace parentry
