/*
 * Checks how a process tree is cut down to the chains leading to chosen nodes. Most tests build
 * the small tree of Sample, cut it in place and compare its drawing with the expected text, so
 * they rely on the drawing code in Node as well. One test instead cuts a very deep chain and looks
 * at the children directly.
 */
#include "tree/lineage.h"

#include <gtest/gtest.h>

#include "tree/node.h"

namespace parentry {
namespace {

std::shared_ptr<Node> process(int64_t pid) {
  std::string path = "/p" + std::to_string(pid);
  return std::make_shared<Node>(pid, path, "2024-03-01 09:15:07", "parent_process", path);
}

// With these options a process line is just its path, four spaces and its pid, without colour,
// timestamp or source.
constexpr RenderOptions kPlain{false, false, false};

/// One socket leaf.
class OneLeaf : public Leaves {
 public:
  size_t leafCount() const override { return 1; }
  void appendLeafText(size_t, std::string& out) const override { out += "UDP - Local Port: 53"; }
};

// 1 ─ 2 ─ 4 ─ 6
//   │   ├ 5
//   │   └ (a socket)
//   ├ job.plist ─ 7
//   └ 3 (with a socket)
struct Sample {
  Sample() {
    for (int64_t pid = 1; pid <= 7; ++pid) nodes.push_back(process(pid));
    at(1).add(nodes[1]);
    at(2).add(nodes[3]);
    at(4).add(nodes[5]);
    at(2).add(nodes[4]);
    job = makePlistNode("/job.plist");
    job->add(nodes[6]);
    at(1).add(job);
    at(1).add(nodes[2]);
    at(3).setLeaves(std::make_shared<const OneLeaf>());
    // setLeaves() records how many children the node has at that moment, and the leaves are drawn
    // at that position. Set after 4 and 5 are added, the socket of node 2 comes below both.
    at(2).setLeaves(std::make_shared<const OneLeaf>());
  }
  // Pids run from 1 to 7 and are stored from index 0; the plist node has no place here and is
  // reached through `job`.
  Node& at(int64_t pid) { return *nodes[static_cast<size_t>(pid - 1)]; }
  // Shares ownership of the processes, so those cut out of the tree stay alive and at() remains
  // valid.
  std::vector<std::shared_ptr<Node>> nodes;
  std::shared_ptr<Node> job;
};

TEST(LineageTest, KeepsTheChainFromTheRootAndTheWholeSubtree) {
  // Targets 4 and 6 give the same drawing, because 6 is the only child of 4: one is kept as part
  // of the subtree, the other as the end of the chain. Target 3 keeps its socket, while node 2
  // loses its own whenever it is only on the way.
  struct Case {
    int64_t pid;
    std::string drawn;
  } cases[] = {
      {1,
       "/p1    1\n┣╸/p2    2\n┃ ┣╸/p4    4\n┃ ┃ ┗╸/p6    6\n┃ ┣╸/p5    5\n"
       "┃ ┗╸UDP - Local Port: 53\n┣╸/job.plist\n┃ ┗╸/p7    7\n┗╸/p3    3\n"
       "  ┗╸UDP - Local Port: 53"},
      {2,
       "/p1    1\n┗╸/p2    2\n  ┣╸/p4    4\n  ┃ ┗╸/p6    6\n  ┣╸/p5    5\n"
       "  ┗╸UDP - Local Port: 53"},
      // On the way to a target, a node keeps no leaves.
      {4, "/p1    1\n┗╸/p2    2\n  ┗╸/p4    4\n    ┗╸/p6    6"},
      {6, "/p1    1\n┗╸/p2    2\n  ┗╸/p4    4\n    ┗╸/p6    6"},
      {5, "/p1    1\n┗╸/p2    2\n  ┗╸/p5    5"},
      {7, "/p1    1\n┗╸/job.plist\n  ┗╸/p7    7"},  // a launch job's process shows its job
      {3, "/p1    1\n┗╸/p3    3\n  ┗╸UDP - Local Port: 53"},
  };
  for (const Case& c : cases) {
    // The cut changes the tree in place, so each row needs a fresh one.
    Sample sample;
    EXPECT_TRUE(keepLineage(sample.at(1), sample.at(c.pid))) << c.pid;
    EXPECT_EQ(sample.at(1).treeText(kPlain), c.drawn) << c.pid;
  }
}

TEST(LineageTest, ANodeOutsideTheTreeLeavesItAsItWas) {
  Sample sample;
  std::string before = sample.at(1).treeText(kPlain);
  auto stranger = process(99);
  EXPECT_FALSE(keepLineage(sample.at(1), *stranger));
  // A node below another root is not in this tree either.
  EXPECT_FALSE(keepLineage(sample.at(2), sample.at(3)));
  // One comparison covers both calls, since the subtree of 2 is drawn as part of the tree of 1.
  EXPECT_EQ(sample.at(1).treeText(kPlain), before);
}

TEST(LineageTest, ADeepChainIsCutWithoutRecursion) {
  constexpr int64_t kDepth = 200000;
  std::vector<std::shared_ptr<Node>> chain;
  for (int64_t pid = 1; pid <= kDepth; ++pid) {
    chain.push_back(process(pid));
    // The parent was given its sibling-to-drop in the previous round, so the chain goes on through
    // the second of two children, and the cut has to keep that one rather than the first.
    if (pid > 1) chain[static_cast<size_t>(pid - 2)]->add(chain.back());
    chain[static_cast<size_t>(pid - 1)]->add(process(kDepth + pid));  // a sibling to drop
  }
  EXPECT_TRUE(keepLineage(*chain.front(), *chain.back()));
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    // Stops at the first wrong node, before children[0] is read from what may be an empty list.
    ASSERT_EQ(chain[i]->children.size(), 1u) << i;
    ASSERT_EQ(chain[i]->children[0], chain[i + 1]) << i;
  }
  // The last node is the target, so the extra child it was given stays.
  EXPECT_EQ(chain.back()->children.size(), 1u);
}

TEST(LineageTest, SeveralTargetsKeepTheUnionOfTheirChainsAndSubtrees) {
  struct Case {
    std::vector<int64_t> pids;
    size_t found;
    // Follows the order of the children in the tree, not that of `pids`: for 7 and 6, the branch
    // of 2 still comes before the job. Empty means that the whole tree must be left as it was.
    std::string drawn;
  } cases[] = {
      {{5, 3}, 2, "/p1    1\n┣╸/p2    2\n┃ ┗╸/p5    5\n┗╸/p3    3\n  ┗╸UDP - Local Port: 53"},
      {{6, 5}, 2, "/p1    1\n┗╸/p2    2\n  ┣╸/p4    4\n  ┃ ┗╸/p6    6\n  ┗╸/p5    5"},
      {{7, 6}, 2, "/p1    1\n┣╸/p2    2\n┃ ┗╸/p4    4\n┃   ┗╸/p6    6\n┗╸/job.plist\n  ┗╸/p7    7"},
      // One inside the other's subtree: the outer keeps all it has; both are counted.
      {{2, 6},
       2,
       "/p1    1\n┗╸/p2    2\n  ┣╸/p4    4\n  ┃ ┗╸/p6    6\n  ┣╸/p5    5\n"
       "  ┗╸UDP - Local Port: 53"},
      {{1, 6}, 2, ""},  // the root keeps everything
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    Sample sample;
    std::string whole = sample.at(1).treeText(kPlain);
    std::unordered_set<const Node*> targets;
    for (int64_t pid : c.pids) targets.insert(&sample.at(pid));
    EXPECT_EQ(keepLineages(sample.at(1), targets), c.found) << ::testing::PrintToString(c.pids);
    EXPECT_EQ(sample.at(1).treeText(kPlain), c.drawn.empty() ? whole : c.drawn)
        << ::testing::PrintToString(c.pids);
  }
  // Targets outside the tree are not counted, and change nothing.
  Sample sample;
  auto stranger = process(99);
  EXPECT_EQ(keepLineages(sample.at(1), {stranger.get(), &sample.at(5)}), 1u);
  EXPECT_EQ(sample.at(1).treeText(kPlain), "/p1    1\n┗╸/p2    2\n  ┗╸/p5    5");
}

}  // namespace
}  // namespace parentry
