// The linking itself, over snapshots of the fake: which node each node hangs under, in which
// order, and what is made and given back on the way (whole runs are in driver_test.cc).
#include "app/tree_linking.h"

#include <gtest/gtest.h>

#include "snapshot/process_collector.h"
#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"
#include "text/text_sink.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// A subtree as one text: a process as its pid, another node as its text in quotes, its
/// leaves in angle brackets among its children, children in parentheses.
std::string shape(const Node& node) {
  std::string text =
      node.pid >= 0 ? std::to_string(node.pid) : "'" + std::string(node.displayString.view()) + "'";
  if (!node.hasLinesBelow()) return text;
  std::vector<std::string> below;
  for (const auto& child : node.children) below.push_back(shape(*child));
  if (node.leaves != nullptr) {
    std::string leaves = "<";
    for (size_t i = 0; i < node.leaves->leafCount(); ++i) {
      if (i > 0) leaves += ' ';
      leaves += "'";
      node.leaves->appendLeafText(i, leaves);
      leaves += "'";
    }
    below.insert(below.begin() + node.leavesAt, leaves + ">");
  }
  text += "(";
  for (size_t i = 0; i < below.size(); ++i) text += (i > 0 ? " " : "") + below[i];
  return text + ")";
}

FakeRecord udp(uint16_t port) { return makeSocketRecord({.kind = kSockInfoIn, .localPort = port}); }

std::string launchJob(const std::string& path) {
  return "system/job = {\n\tpath = " + path + "\n}\n";
}

/// A snapshot of `platform`, linked as a mode links it.
struct Linked {
  explicit Linked(FakePlatform& platform) : pc(platform, lines) {}
  StringSink lines;
  ProcessCollector pc;
  std::shared_ptr<Node> root() const { return pc.getNodeForPid(1); }
};

TEST(TreeLinkingTest, TheStandardTreeGoesByBsdParentsAndPutsTheUnparentedUnderTheRoot) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 5, .start = 1, .path = "/sbin/launchd"});  // names a child
  platform.add({.pid = 5, .ppid = 1, .start = 2, .path = "/a"});
  platform.add({.pid = 7, .ppid = 5, .start = 3, .path = "/b", .parentPsn = packPsn(0, 1)});
  platform.add({.pid = 9, .ppid = 999, .start = 4, .path = "/orphan"});
  platform.add({.pid = 10, .ppid = 9, .start = 5, .path = "/orphans-child"});
  platform.add({.pid = 11,
                .ppid = 1,
                .start = 6,
                .path = "/job",
                .launchdDump = launchJob("/L/j.plist"),
                .descriptors = {{.fd = 3, .record = udp(53)}}});
  Linked linked(platform);
  linkStandardTree(linked.pc, linked.root());
  // No launch job, no leaves, no true parents: 7's application-services parent is not asked.
  // 9's parent is not in the snapshot: it hangs under the root, as the kernel would put it.
  EXPECT_EQ(shape(*linked.root()), "1(5(7) 9(10) 11)");
}

TEST(TreeLinkingTest, TheResolvedTreeHangsEachProcessUnderItsTrueParentJobOrUnit) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 30, .ppid = 1, .start = 2, .path = "/app"});
  platform.add({.pid = 20, .ppid = 1, .start = 3, .path = "/zsh", .parentPsn = packPsn(0, 30)});
  platform.add(
      {.pid = 40, .ppid = 1, .start = 4, .path = "/w", .launchdDump = launchJob("/L/a.plist")});
  platform.add(
      {.pid = 41, .ppid = 1, .start = 5, .path = "/w", .launchdDump = launchJob("/L/b.plist")});
  platform.add(
      {.pid = 42, .ppid = 1, .start = 6, .path = "/w", .launchdDump = launchJob("/L/a.plist")});
  platform.add({.pid = 50,
                .ppid = 1,
                .start = 7,
                .path = "/usr/sbin/sshd",
                .unit = ServiceUnit{"ssh.service", std::nullopt, "/lib/ssh.service"}});
  platform.add({.pid = 51,
                .ppid = 50,
                .start = 8,
                .path = "/usr/sbin/sshd",
                .unit = ServiceUnit{"ssh.service", std::nullopt, "/lib/ssh.service"}});
  platform.add({.pid = 60, .ppid = 999, .start = 9, .path = "/orphan"});
  platform.add({.pid = 61, .ppid = 60, .start = 10, .path = "/orphans-child"});
  Linked linked(platform);
  linkResolvedTree(linked.pc, linked.root(), false);
  // Job and unit nodes below the root as their first process comes; a unit's process whose
  // parent is in the unit stays under that parent; one whose parent is not in the snapshot
  // hangs under the root with its subtree.
  EXPECT_EQ(shape(*linked.root()),
            "1(30(20) '/L/a.plist'(40 42) '/L/b.plist'(41) '/lib/ssh.service'(50(51)) 60(61))");
}

TEST(TreeLinkingTest, AProcessWhoseExecutableIsNamedLikeAJobReceivesNoneOfItsProcesses) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 5, .ppid = 1, .start = 2, .path = "/L/a.plist"});
  platform.add(
      {.pid = 6, .ppid = 1, .start = 3, .path = "/x", .launchdDump = launchJob("/L/a.plist")});
  Linked linked(platform);
  linkResolvedTree(linked.pc, linked.root(), false);
  EXPECT_EQ(shape(*linked.root()), "1(5 '/L/a.plist'(6))");
}

TEST(TreeLinkingTest, LeavesComeAfterTheChildrenLinkedBeforeTheirProcessAndAreMadeOnce) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 3, .ppid = 2, .start = 3, .path = "/early"});  // handled before 2
  platform.add({.pid = 2,
                .ppid = 1,
                .start = 3,
                .path = "/srv",
                .descriptors = {{.fd = 3, .record = udp(53)}, {.fd = 4, .record = udp(54)}}});
  platform.add({.pid = 4, .ppid = 1, .start = 4, .path = "/srv", .sharesDescriptorsWith = 2});
  platform.add({.pid = 5, .ppid = 2, .start = 5, .path = "/late"});
  platform.add({.pid = 6,
                .ppid = 1,
                .start = 6,
                .path = "/job",
                .launchdDump = launchJob("/L/j.plist"),
                .descriptors = {{.fd = 3, .record = udp(99)}}});
  platform.add({.pid = 7,
                .ppid = 1,
                .start = 7,
                .path = "/own",
                .descriptors = {{.fd = 3, .record = udp(7)}}});
  Linked linked(platform);
  linkResolvedTree(linked.pc, linked.root(), true);
  EXPECT_EQ(shape(*linked.root()),
            "1(2(3 <'UDP - Local Port: 53' 'UDP - Local Port: 54'> 5) "
            "4(<'UDP - Local Port: 53' 'UDP - Local Port: 54'>) "
            "'/L/j.plist'(6) 7(<'UDP - Local Port: 7'>))");
  // The two that share a table hold one list of leaves, not a copy each.
  EXPECT_EQ(linked.pc.getNodeForPid(2)->leaves, linked.pc.getNodeForPid(4)->leaves);
  // Every record gives its list of sockets to its node, and a job's gives it back.
  for (const Process& process : linked.pc.processes()) {
    EXPECT_TRUE(process.network->records().empty()) << process.pid;
  }
}

TEST(TreeLinkingTest, WithoutLeavesEveryProcessKeepsItsSockets) {
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 0,
                .start = 1,
                .path = "/sbin/launchd",
                .descriptors = {{.fd = 3, .record = udp(53)}}});
  Linked linked(platform);
  linkResolvedTree(linked.pc, linked.root(), false);
  EXPECT_EQ(shape(*linked.root()), "1");
  EXPECT_EQ(linked.pc.processes()[0].network->records().size(), 1u);
}

TEST(TreeLinkingTest, TheRootNeverHangsBelowAnotherNodeInEitherTree) {
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 5,
                .start = 1,
                .path = "/sbin/launchd",
                .parentPsn = packPsn(0, 5),
                .launchdDump = launchJob("/L/launchd.plist")});
  platform.add({.pid = 5, .ppid = 1, .start = 2, .path = "/a"});
  Linked resolved(platform);
  linkResolvedTree(resolved.pc, resolved.root(), true);
  // launchd stays the root, and its own job, which would hold nothing, gets no node.
  EXPECT_EQ(shape(*resolved.root()), "1(5)");
  Linked standard(platform);
  linkStandardTree(standard.pc, standard.root());
  EXPECT_EQ(shape(*standard.root()), "1(5)");
}

}  // namespace
}  // namespace parentry
