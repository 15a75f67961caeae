#include "platform/linux/sockets/namespace_sockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/linux/procfs/worker_pool.h"
#include "testing/fixture_text.h"
#include "testing/socket_record_builder.h"

namespace parentry {
namespace {

/// A listening TCP socket on 127.0.0.1 with the given port.
SocketFact listening(uint16_t port) {
  return {kDarwinAfInet, kSockInfoTcp, 1, port, 0, ipv4Field(127, 0, 0, 1), {}};
}

std::string nameOf(DiagDump dump) {
  switch (dump) {
    case DiagDump::kTcpListening4:
      return "tcp listening4";
    case DiagDump::kTcpListening6:
      return "tcp listening6";
    case DiagDump::kTcpOther:
      return "tcp other";
    case DiagDump::kUdp4:
      return "udp4";
    case DiagDump::kUdp6:
      return "udp6";
    case DiagDump::kUdpLite4:
      return "udplite4";
    case DiagDump::kUdpLite6:
      return "udplite6";
  }
  return "?";
}

/// Sources that the test scripts, and that write down what was asked of them, in order.
class ScriptedSources : public SocketSources {
 public:
  struct Namespace {
    std::map<DiagDump, SocketFacts> dumps;      ///< a dump not here lists nothing
    std::set<DiagDump> failing;                 ///< dumps that fail
    std::map<std::string, std::string> tables;  ///< a table not here cannot be read
  };

  std::unique_ptr<NamespaceView> open(const NetNamespace& ns) override {
    note("open " + ns.name + " through " + std::to_string(ns.member));
    return std::make_unique<View>(*this, ns.name);
  }
  std::vector<Asked> ask(const std::vector<HeldSocket>& sockets, unsigned) override {
    std::vector<Asked> given;
    for (const HeldSocket& socket : sockets) {
      note("ask " + std::to_string(socket.inode) + " of " + std::to_string(socket.pid));
      auto answer = answers.find(socket.inode);
      given.push_back(answer == answers.end() ? Asked{} : answer->second);
    }
    return given;
  }
  std::optional<size_t> socketsInUse(const NetNamespace& ns) override {
    note("sockstat " + ns.name);
    auto count = inUse.find(ns.name);
    if (count == inUse.end()) return std::nullopt;
    return count->second;
  }
  /// What was asked, one line each.
  std::string log() {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }

  std::map<std::string, Namespace> namespaces;  ///< by name
  std::map<uint64_t, Asked> answers;            ///< by inode; none: kUnknown
  std::map<std::string, size_t> inUse;          ///< by namespace; none: its sockstat is unread

 private:
  class View : public NamespaceView {
   public:
    View(ScriptedSources& sources, std::string name) : sources_(sources), name_(std::move(name)) {}
    bool dump(DiagDump dump, SocketFacts& into) override {
      sources_.note("dump " + nameOf(dump));
      const Namespace& ns = sources_.namespaces[name_];
      if (ns.failing.contains(dump)) return false;
      auto given = ns.dumps.find(dump);
      if (given != ns.dumps.end()) into.insert(given->second.begin(), given->second.end());
      return true;
    }
    std::optional<std::string> table(const char* name) override {
      sources_.note(std::string("table ") + name);
      const Namespace& ns = sources_.namespaces[name_];
      auto text = ns.tables.find(name);
      if (text == ns.tables.end()) return std::nullopt;
      return text->second;
    }

   private:
    ScriptedSources& sources_;
    std::string name_;
  };

  void note(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    log_ += line + "\n";
  }

  std::mutex lock_;
  std::string log_;
};

/// A process in namespace `ns` that holds the sockets `inodes` as descriptors 3, 4, ...
ProcessFacts holder(const std::string& ns, const std::vector<uint32_t>& inodes) {
  ProcessFacts facts;
  facts.stat = StatFields{'S', 1, 0, 1, 500, "x"};
  auto table = std::make_shared<DescriptorTable>();
  int32_t fd = 3;
  for (uint32_t inode : inodes) table->fds.push_back({fd++, inode});
  facts.descriptors = std::move(table);
  facts.networkNamespace = ns;
  return facts;
}

/// What `find` gives for the socket `inode` of process `pid`, decoded.
std::string found(const NamespaceSockets& sockets, int32_t pid, const ProcessFacts& facts,
                  uint64_t inode) {
  for (const FdFact& fd : facts.descriptors->fds) {
    if (fd.socketInode != inode) continue;
    std::optional<SocketFact> fact = sockets.find(pid, facts, inode);
    return fact ? decoded(toRecord(*fact)) : "nothing";
  }
  return "not held";
}

const std::string kListening631 = "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING";

/// The lines of `log` that start with `prefix`, in order.
std::string linesOf(const std::string& log, const std::string& prefix) {
  std::string lines;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start + 1);
    if (line.starts_with(prefix)) lines += line;
  }
  return lines;
}

/// How many lines of `log` start with `prefix`.
size_t countOf(const std::string& log, const std::string& prefix) {
  std::string lines = linesOf(log, prefix);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

TEST(NamespaceSocketsTest, ReadsEachTableFromItsDumpsElseFromItsText) {
  ScriptedSources sources;
  ScriptedSources::Namespace& ns = sources.namespaces["net:[1]"];
  ns.dumps[DiagDump::kTcpListening4] = {{1001, listening(631)}};
  ns.failing = {DiagDump::kTcpListening6, DiagDump::kUdp4, DiagDump::kUdpLite4,
                DiagDump::kUdpLite6};
  ns.tables["tcp"] = kTableHeader + tableLine("0100007F:0016", "00000000:0000", "0A", "1002");
  // The IPv6 listeners' dump fails: tcp6 is read from its text, tcp not.
  ns.tables["tcp6"] =
      kTableHeader + tableLine(kLoopback6 + ":0050", std::string(32, '0') + ":0000", "0A", "1005");
  // The UDP dump fails: its table is read instead.
  ns.tables["udp"] = kTableHeader + tableLine("0100007F:0035", "00000000:0000", "07", "1003");
  ns.tables["raw"] = kTableHeader + tableLine("0100007F:0001", "00000000:0000", "07", "1004");
  NamespaceSockets sockets(sources, 0);
  ProcessFacts facts = holder("net:[1]", {1001, 1002, 1003, 1004, 1005});
  sockets.add(42, facts);
  {
    WorkerPool pool(1);
    sockets.readAll(pool);
  }
  std::string log = sources.log();
  // UDP-Lite: the dumps fail, as where the kernel has none.
  EXPECT_EQ(linesOf(log, "dump") + linesOf(log, "table"),
            "dump tcp listening4\ndump tcp listening6\ndump tcp other\ndump udp4\ndump udp6\n"
            "dump udplite4\ndump udplite6\n"
            "table raw\ntable raw6\ntable icmp\ntable icmp6\n"          // no dumps
            "table tcp6\ntable udp\ntable udplite\ntable udplite6\n");  // dumps that failed
  EXPECT_EQ(countOf(log, "open net:[1] through 42"), 9u) << "each dump on a view of its own";
  EXPECT_EQ(linesOf(log, "ask"), "ask 1002 of 42\n") << "listed by no place read";

  struct Case {
    uint64_t inode;
    std::string expected;
  } cases[] = {
      {1001, kListening631},
      {1005, "TCP IPv6 ::1:80 :::0 LISTENING"},
      {1003, "UDP IPv4 127.0.0.1:53 0.0.0.0:0 CLOSED"},
      {1004, "UDP IPv4 127.0.0.1:0 0.0.0.0:0 CLOSED"},
      {1002, "nothing"},  // only in the text of a table whose dumps succeeded
  };
  for (const Case& c : cases) EXPECT_EQ(found(sockets, 42, facts, c.inode), c.expected) << c.inode;
}

TEST(NamespaceSocketsTest, FindsTheServingSocketsThatNoProcessHoldsWhereTheKernelCountsThem) {
  // net:[1]: its process holds listener 10 (asked, as its namespace holds few); the kernel
  // counts two sockets in use there, so it is read: listener 11 (in flight, say) and UDP
  // socket 12 bound and not connected are held by nobody; the connection 13 serves no one.
  // net:[2]: what its kernel counts, its process holds: it is not read. net:[3]: its process
  // holds socket 30 only as a file registered with an io_uring, which no asking can reach: it
  // is read whatever it counts, and 30 is held.
  ScriptedSources sources;
  SocketFact udpBound{kDarwinAfInet, kSockInfoIn, 0, 5353, 0, {}, {}};
  SocketFact connection{kDarwinAfInet, kSockInfoTcp, 4, 40000, 443, ipv4Field(10, 0, 0, 1), {}};
  sources.namespaces["net:[1]"].dumps = {
      {DiagDump::kTcpListening4, {{10, listening(631)}, {11, listening(632)}}},
      {DiagDump::kUdp4, {{12, udpBound}}},
      {DiagDump::kTcpOther, {{13, connection}}},
  };
  sources.namespaces["net:[3]"].dumps = {{DiagDump::kTcpListening4, {{30, listening(633)}}}};
  sources.answers[10] = {SocketKind::kInternet, listening(631), 1};
  sources.answers[20] = {SocketKind::kInternet, udpBound, 2};
  sources.inUse = {{"net:[1]", 2}, {"net:[2]", 1}, {"net:[3]", 1}};
  NamespaceSockets sockets(sources, 256);
  ProcessFacts first = holder("net:[1]", {10});
  ProcessFacts second = holder("net:[2]", {20});
  ProcessFacts third = holder("net:[3]", {});
  std::const_pointer_cast<DescriptorTable>(third.descriptors)->registered = {30};
  sockets.add(41, first);
  sockets.add(42, second);
  sockets.add(43, third);
  {
    WorkerPool pool(1);
    sockets.readAll(pool);
  }
  std::string log = sources.log();
  EXPECT_GT(countOf(log, "open net:[1]"), 0u) << log;
  EXPECT_EQ(countOf(log, "open net:[2]"), 0u) << log;
  EXPECT_GT(countOf(log, "open net:[3]"), 0u) << log;
  EXPECT_EQ(linesOf(log, "ask"), "ask 10 of 41\nask 20 of 42\n");
  EXPECT_EQ(linesOf(log, "sockstat"), "sockstat net:[1]\nsockstat net:[2]\n") << "not of one read";
  std::optional<SocketFact> registered = sockets.find(43, third, 30);
  ASSERT_TRUE(registered);
  EXPECT_EQ(decoded(toRecord(*registered)), "TCP IPv4 127.0.0.1:633 0.0.0.0:0 LISTENING");
  std::vector<std::string> unheld;
  for (const SocketFact& fact : sockets.heldByNoProcess())
    unheld.push_back(decoded(toRecord(fact)));
  EXPECT_EQ(unheld, (std::vector<std::string>{"TCP IPv4 127.0.0.1:632 0.0.0.0:0 LISTENING",
                                              "UDP IPv4 0.0.0.0:5353 0.0.0.0:0 CLOSED"}));
}

TEST(NamespaceSocketsTest, ASocketTheNamespacesCountDoesNotTakeInStandsInForNoneThatIsHeldByNoOne) {
  // net:[5] lists listener 51 (in flight, say), which the kernel counts there; its process holds
  // socket 50, asked. Only a socket that the namespace's own count takes in may stand in for
  // another in that count: an echo socket shows as a bound UDP socket, and a socket of another
  // namespace (kept from before a move, or passed) counts there; neither may hide 51.
  SocketFact udpBound{kDarwinAfInet, kSockInfoIn, 0, 5353, 0, {}, {}};
  SocketFact echo{kDarwinAfInet, kSockInfoIn, 0, 7, 0, ipv4Field(127, 0, 0, 1), {}};
  struct Case {
    const char* what;
    std::optional<Asked> answer;  // none: 50 is listed by net:[6], read beside
    size_t inUse;
    bool read;
  } cases[] = {
      {"its own UDP socket, and the listener", Asked{SocketKind::kInternet, udpBound, 5}, 2, true},
      {"its own UDP socket alone", Asked{SocketKind::kInternet, udpBound, 5}, 1, false},
      {"an echo socket", Asked{SocketKind::kInternet, echo, 0}, 1, true},
      {"another namespace's socket, asked", Asked{SocketKind::kInternet, udpBound, 9}, 1, true},
      {"another namespace's socket, listed there", std::nullopt, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSources sources;
    sources.namespaces["net:[5]"].dumps = {{DiagDump::kTcpListening4, {{51, listening(634)}}}};
    sources.namespaces["net:[6]"].dumps = {{DiagDump::kUdp4, {{50, udpBound}}}};
    if (c.answer) sources.answers[50] = *c.answer;
    sources.inUse = {{"net:[5]", c.inUse}};
    NamespaceSockets sockets(sources, 256);
    ProcessFacts holding = holder("net:[5]", {50});
    {
      WorkerPool pool(1);
      if (!c.answer) sockets.readAhead({"net:[6]", 99}, pool);
      sockets.add(45, holding);
      sockets.readAll(pool);
    }
    std::string log = sources.log();
    EXPECT_EQ(countOf(log, "open net:[5]") > 0, c.read) << log;
    EXPECT_EQ(sockets.heldByNoProcess().size(), c.read ? 1u : 0u) << log;
  }
}

/// The lines of `log` that open a namespace or ask a socket, each namespace's opening once.
std::string opensAndAsks(const std::string& log) {
  std::string lines, last;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start + 1);
    if (line.starts_with("ask") || (line.starts_with("open") && line != last)) lines += line;
    if (line.starts_with("open")) last = line;
  }
  return lines;
}

TEST(NamespaceSocketsTest, LooksForASocketOutsideItsNamespaceInTheFallbackOrder) {
  Asked asked{SocketKind::kInternet, listening(22)};
  const std::string bothRead = "open net:[1] through 42\nopen net:[2] through 43\n";
  struct Case {
    const char* what;
    bool inOtherNamespace;
    std::optional<Asked> answer;
    std::string expected;
    std::string log;  // the namespaces read and the sockets asked
  } cases[] = {
      {"kept from another namespace", true, asked, kListening631, bothRead},
      {"of a namespace no process is in", false, asked, "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING",
       bothRead + "ask 7 of 42\n"},
      {"of another family", false, Asked{SocketKind::kOther, listening(22)}, "? ? :::0 :::0 CLOSED",
       bothRead + "ask 7 of 42\n"},
      // Its namespace is not read again: each is read once per run.
      {"that cannot be asked", false, std::nullopt, "nothing", bothRead + "ask 7 of 42\n"},
      {"that could not be asked for want of descriptors", false, Asked{SocketKind::kShort, {}},
       "nothing", bothRead + "ask 7 of 42\n"},
  };
  for (const Case& c : cases) {
    ScriptedSources sources;
    sources.namespaces["net:[1]"].dumps[DiagDump::kTcpOther] = {};
    sources.namespaces["net:[2]"].dumps[DiagDump::kTcpOther] = {{8, listening(80)}};
    if (c.inOtherNamespace)
      sources.namespaces["net:[2]"].dumps[DiagDump::kTcpOther][7] = listening(631);
    if (c.answer) sources.answers[7] = *c.answer;
    NamespaceSockets sockets(sources, 0);
    ProcessFacts facts = holder("net:[1]", {7});
    ProcessFacts other = holder("net:[2]", {8});
    sockets.add(42, facts);
    sockets.add(43, other);
    {
      WorkerPool pool(1);
      sockets.readAll(pool);
    }
    // Anything read later would be too late: whatever the namespace lists now is not looked at.
    sources.namespaces["net:[1]"].dumps[DiagDump::kTcpOther] = {{7, listening(631)}};
    EXPECT_EQ(found(sockets, 42, facts, 7), c.expected) << c.what;
    EXPECT_EQ(opensAndAsks(sources.log()), c.log) << c.what;
    bool shortOfResources = c.answer && c.answer->kind == SocketKind::kShort;
    EXPECT_EQ(sockets.notAsked(),
              shortOfResources ? std::vector<int32_t>{42} : std::vector<int32_t>{})
        << c.what;
  }
}

TEST(NamespaceSocketsTest, AsksEverySocketNoNamespaceListsOnceAndReadsNoNamespaceTwice) {
  // Thousands of sockets bound nowhere, in a namespace that lists thousands of others, and
  // held by processes that share their descriptor table: one read of the namespace, and one
  // question for each unlisted socket, all at once, whoever holds it.
  ScriptedSources sources;
  SocketFacts listed;
  std::vector<uint32_t> held;
  for (uint64_t inode = 1; inode <= 3000; ++inode) {
    if (inode % 3 != 0) listed.emplace(inode, listening(static_cast<uint16_t>(inode)));
    held.push_back(static_cast<uint32_t>(inode));
  }
  sources.namespaces["net:[1]"].dumps[DiagDump::kTcpOther] = listed;
  for (uint64_t inode = 3; inode <= 3000; inode += 3)
    sources.answers[inode] = {SocketKind::kOther, {}};
  NamespaceSockets sockets(sources, 0);
  ProcessFacts owner = holder("net:[1]", held);
  std::vector<ProcessFacts> sharers(20, owner);  // the same table
  sockets.add(42, owner);
  for (size_t i = 0; i < sharers.size(); ++i)
    sockets.add(static_cast<int32_t>(100 + i), sharers[i]);
  {
    WorkerPool pool(4);
    sockets.readAll(pool);
  }
  for (const ProcessFacts& sharer : sharers) {
    EXPECT_EQ(found(sockets, 100, sharer, 9), "? ? :::0 :::0 CLOSED");
    EXPECT_EQ(found(sockets, 100, sharer, 10), "TCP IPv4 127.0.0.1:10 0.0.0.0:0 LISTENING");
  }
  std::string log = opensAndAsks(sources.log());
  EXPECT_EQ(log.find("open"), log.rfind("open")) << "one read of the namespace";
  size_t asks = 0;
  for (size_t at = log.find("ask"); at != std::string::npos; at = log.find("ask", at + 1)) ++asks;
  EXPECT_EQ(asks, 1000u);
  EXPECT_EQ(log.find(" of 1"), std::string::npos) << "asked through the first holder only";
}

TEST(NamespaceSocketsTest, KeepsWhatTheFurtherPlacesSaidOfASocket) {
  ScriptedSources sources;
  sources.answers[7] = {SocketKind::kInternet, listening(22)};
  NamespaceSockets sockets(sources);
  ProcessFacts first = holder("net:[1]", {7});
  ProcessFacts second = holder("net:[1]", {7});
  WorkerPool pool(1);
  sockets.add(42, first);
  sockets.readAll(pool);
  EXPECT_EQ(found(sockets, 42, first, 7), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  // A holder registered in a later pass finds what the first one's asking said.
  sockets.add(43, second);
  sockets.readAll(pool);
  EXPECT_EQ(found(sockets, 43, second, 7), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  std::string log = sources.log();
  EXPECT_EQ(log.find("ask 7"), log.rfind("ask 7")) << "asked once:\n" << log;
}

/// The namespaces `log` opens, each once, in the order first opened.
std::string namespacesOpened(const std::string& log) {
  std::string opened;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start + 1);
    if (line.starts_with("open ") && opened.find(line) == std::string::npos) opened += line;
  }
  return opened;
}

TEST(NamespaceSocketsTest, ReadsEachNamespaceOnceThroughTheFirstProcessSeenInIt) {
  ScriptedSources sources;
  NamespaceSockets sockets(sources, 0);
  ProcessFacts unnamed = holder("", {9});
  std::vector<ProcessFacts> held = {holder("net:[1]", {1}), holder("net:[1]", {2}),
                                    holder("net:[2]", {3}), holder("net:[3]", {})};
  sockets.add(42, held[0]);
  sockets.add(41, held[1]);
  sockets.add(43, held[2]);
  sockets.add(44, held[3]);  // holds no socket
  sockets.add(45, unnamed);  // its link could not be read: it stands alone
  WorkerPool pool(1);
  sockets.readAll(pool);
  size_t opens = countOf(sources.log(), "open");
  sockets.readAll(pool);
  EXPECT_EQ(namespacesOpened(sources.log()),
            "open net:[1] through 42\nopen net:[2] through 43\nopen pid 45 through 45\n");
  EXPECT_EQ(countOf(sources.log(), "open"), opens) << "nothing is read again";
}

TEST(NamespaceSocketsTest, AsksTheSocketsOfANamespaceThatHoldsFewAndReadsTheOthers) {
  ScriptedSources sources;
  sources.namespaces["net:[2]"].dumps[DiagDump::kTcpListening4] = {{21, listening(631)},
                                                                   {22, listening(632)}};
  for (uint64_t inode : {11u, 12u}) sources.answers[inode] = {SocketKind::kInternet, listening(22)};
  sources.answers[23] = {SocketKind::kOther, {}};
  NamespaceSockets sockets(sources, 3);
  // Two sockets in the first namespace, three (one of them of another family) in the second.
  ProcessFacts few = holder("net:[1]", {11, 12});
  ProcessFacts enough = holder("net:[2]", {21, 22, 23});
  sockets.add(42, few);
  sockets.add(43, enough);
  {
    WorkerPool pool(2);
    sockets.readAll(pool);
  }
  std::string log = sources.log();
  EXPECT_EQ(namespacesOpened(log), "open net:[2] through 43\n");
  EXPECT_EQ(linesOf(log, "ask"), "ask 11 of 42\nask 12 of 42\nask 23 of 43\n");
  EXPECT_EQ(found(sockets, 42, few, 11), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  EXPECT_EQ(found(sockets, 43, enough, 22), "TCP IPv4 127.0.0.1:632 0.0.0.0:0 LISTENING");
  EXPECT_EQ(found(sockets, 43, enough, 23), "? ? :::0 :::0 CLOSED");
  EXPECT_EQ(sources.log(), log) << "nothing more is read when asked for";
}

TEST(NamespaceSocketsTest, CountsTheSocketsOfATableThatProcessesShareOnce) {
  for (bool third : {false, true}) {
    ScriptedSources sources;
    for (uint64_t inode : {1u, 2u, 3u}) sources.answers[inode] = {SocketKind::kOther, {}};
    NamespaceSockets sockets(sources, 3);
    ProcessFacts first = holder("net:[1]", {1, 2});
    // A second process's facts, with the same table.
    const ProcessFacts sharer = first;  // NOLINT(performance-unnecessary-copy-initialization)
    ProcessFacts other = holder("net:[1]", {3});
    sockets.add(42, first);
    sockets.add(43, sharer);
    if (third) sockets.add(44, other);
    WorkerPool pool(1);
    sockets.readAll(pool);
    EXPECT_EQ(namespacesOpened(sources.log()), third ? "open net:[1] through 42\n" : "") << third;
  }
}

TEST(NamespaceSocketsTest, ReadsTheNamespaceOfASocketThatCouldNotBeAsked) {
  // Socket 7, of a namespace that holds too few to be read, cannot be asked: where no copy may
  // be taken (no rights, no thread to take it through), or none for want of descriptors, the
  // namespace is read after all; where it has gone from its process, not. Either way the
  // socket is looked for in the places after the first, once each.
  struct Case {
    const char* what;
    SocketKind refusal;
    bool inOwnNamespace, inOtherNamespace;
    std::string expected;
    bool homeRead, notAsked;
  } cases[] = {
      {"no rights, listed at home", SocketKind::kRefused, true, false, kListening631, true, false},
      {"no rights, listed nowhere", SocketKind::kRefused, false, false, "nothing", true, false},
      {"no thread to copy it through, listed at home", SocketKind::kUncopyable, true, false,
       kListening631, true, false},
      {"no descriptors, listed at home", SocketKind::kShort, true, false, kListening631, true,
       false},
      {"gone, listed by another namespace read", SocketKind::kUnknown, false, true,
       "TCP IPv4 127.0.0.1:80 0.0.0.0:0 LISTENING", false, false},
      {"gone, listed at home", SocketKind::kUnknown, true, false, "nothing", false, false},
      {"no descriptors, listed nowhere", SocketKind::kShort, false, false, "nothing", true, true},
  };
  for (const Case& c : cases) {
    ScriptedSources sources;
    ScriptedSources::Namespace& home = sources.namespaces["net:[1]"];
    home.dumps[DiagDump::kTcpListening4] = {{8, listening(22)}};
    if (c.inOwnNamespace) home.dumps[DiagDump::kTcpListening4][7] = listening(631);
    if (c.inOtherNamespace) {
      sources.namespaces["net:[2]"].dumps[DiagDump::kTcpListening4][7] = listening(80);
    }
    sources.answers[7] = {c.refusal, {}};
    sources.answers[8] = {SocketKind::kInternet, listening(22)};
    NamespaceSockets sockets(sources, 3);
    ProcessFacts few = holder("net:[1]", {7, 8});
    ProcessFacts many = holder("net:[2]", {20, 21, 22});
    sockets.add(42, few);
    sockets.add(43, many);
    {
      WorkerPool pool(1);
      sockets.readAll(pool);
    }
    EXPECT_EQ(found(sockets, 42, few, 7), c.expected) << c.what;
    EXPECT_EQ(found(sockets, 42, few, 8), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING") << c.what;
    std::string log = sources.log();
    EXPECT_EQ(namespacesOpened(log), std::string("open net:[2] through 43\n") +
                                         (c.homeRead ? "open net:[1] through 42\n" : ""))
        << c.what;
    EXPECT_EQ(countOf(log, "ask 7 "), 1u) << c.what;
    EXPECT_EQ(sockets.notAsked(), c.notAsked ? std::vector<int32_t>{42} : std::vector<int32_t>{})
        << c.what;
  }
}

TEST(NamespaceSocketsTest, AsksTheSocketsOfAProcessReadAlone) {
  // Its namespace holds one socket: the socket is asked, and only when no copy of it may be
  // taken is the namespace read.
  for (bool refused : {false, true}) {
    ScriptedSources sources;
    sources.namespaces["net:[1]"].dumps[DiagDump::kTcpOther] = {{7, listening(631)}};
    sources.answers[7] =
        refused ? Asked{SocketKind::kRefused, {}} : Asked{SocketKind::kInternet, listening(631)};
    NamespaceSockets sockets(sources);
    ProcessFacts alone = holder("net:[1]", {7});
    sockets.add(42, alone);
    WorkerPool pool(1);
    sockets.readAll(pool);
    EXPECT_EQ(found(sockets, 42, alone, 7), kListening631) << refused;
    EXPECT_EQ(namespacesOpened(sources.log()), refused ? "open net:[1] through 42\n" : "")
        << refused;
    EXPECT_EQ(countOf(sources.log(), "ask 7 "), 1u) << refused;
  }
}

TEST(NamespaceSocketsTest, LooksInANamespaceReadAheadAndAsksWhatItDidNotList) {
  // Read before its processes are registered, whatever they hold: the sockets it listed are
  // taken from it, one opened since is asked, and it is not read again.
  ScriptedSources sources;
  sources.namespaces["net:[1]"].dumps[DiagDump::kTcpListening4] = {{7, listening(631)}};
  sources.answers[8] = {SocketKind::kInternet, listening(22)};
  NamespaceSockets sockets(sources);  // the namespace holds too few to be read as a rule
  WorkerPool pool(2);
  sockets.readAhead({"net:[1]", 5}, pool);
  EXPECT_EQ(namespacesOpened(sources.log()), "open net:[1] through 5\n");
  ProcessFacts facts = holder("net:[1]", {7, 8});
  sockets.add(42, facts);
  sockets.readAll(pool);
  EXPECT_EQ(found(sockets, 42, facts, 7), kListening631);
  EXPECT_EQ(found(sockets, 42, facts, 8), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  std::string log = sources.log();
  EXPECT_EQ(linesOf(log, "ask"), "ask 8 of 42\n");
  EXPECT_EQ(namespacesOpened(log), "open net:[1] through 5\n");
}

TEST(NamespaceSocketsTest, ANamespaceReadAheadWithoutItsConnectionsDumpsThemOnlyForManyUnlisted) {
  // Read ahead but for the dump of its TCP sockets besides the listeners: that dump is run once
  // its processes hold as many sockets that the rest does not list as would be read rather
  // than asked (3 here); fewer are asked, and it is run after all for one that cannot be.
  const std::string kConnected = "TCP IPv4 127.0.0.1:22 0.0.0.0:0 ESTABLISHED";
  SocketFact connected = listening(22);
  connected.state = 4;  // established, in the record's numbering
  struct Case {
    const char* what;
    std::vector<uint32_t> held;  // 7 is listed by the listeners' dump, 8 to 10 by the other
    bool refused;                // 8 cannot be asked
    bool otherFails;             // the other dump fails: the text tables stand in
    std::string dumps;           // the "dump tcp other" lines
    std::string asks;
  } cases[] = {
      {"few unlisted", {7, 8}, false, false, "", "ask 8 of 42\n"},
      {"many unlisted", {7, 8, 9, 10}, false, false, "dump tcp other\n", ""},
      {"one that cannot be asked", {7, 8}, true, false, "dump tcp other\n", "ask 8 of 42\n"},
      {"many, the dump failing", {7, 8, 9, 10}, false, true, "dump tcp other\n", ""},
  };
  for (const Case& c : cases) {
    ScriptedSources sources;
    ScriptedSources::Namespace& ns = sources.namespaces["net:[1]"];
    ns.dumps[DiagDump::kTcpListening4] = {{7, listening(631)}};
    ns.dumps[DiagDump::kTcpOther] = {{8, connected}, {9, connected}, {10, connected}};
    if (c.otherFails) {
      ns.failing = {DiagDump::kTcpOther};
      ns.tables["tcp"] = kTableHeader + tableLine("0100007F:0016", "00000000:0000", "01", "8") +
                         tableLine("0100007F:0016", "00000000:0000", "01", "9") +
                         tableLine("0100007F:0016", "00000000:0000", "01", "10");
    }
    sources.answers[8] =
        c.refused ? Asked{SocketKind::kRefused, {}} : Asked{SocketKind::kInternet, connected};
    NamespaceSockets sockets(sources, 3);
    WorkerPool pool(2);
    sockets.readAhead({"net:[1]", 5}, pool, true);
    ProcessFacts facts = holder("net:[1]", c.held);
    sockets.add(42, facts);
    sockets.readAll(pool);
    for (uint32_t inode : c.held) {
      EXPECT_EQ(found(sockets, 42, facts, inode), inode == 7 ? kListening631 : kConnected)
          << c.what << " " << inode;
    }
    std::string log = sources.log();
    EXPECT_EQ(linesOf(log, "dump tcp other"), c.dumps) << c.what;
    EXPECT_EQ(linesOf(log, "ask"), c.asks) << c.what;
    EXPECT_EQ(countOf(log, "table tcp"), c.otherFails ? 2u : 0u) << c.what;
  }
}

TEST(NamespaceSocketsTest, ReadsManyNamespacesOnSeveralWorkers) {
  ScriptedSources sources;
  for (int i = 0; i < 40; ++i) {
    sources.namespaces["net:[" + std::to_string(i) + "]"].dumps[DiagDump::kTcpOther] = {
        {static_cast<uint64_t>(1000 + i), listening(static_cast<uint16_t>(1000 + i))}};
  }
  NamespaceSockets sockets(sources, 0);
  std::vector<ProcessFacts> holders;
  holders.reserve(40);
  for (int i = 0; i < 40; ++i) {
    holders.push_back(holder("net:[" + std::to_string(i) + "]", {static_cast<uint32_t>(1000 + i)}));
  }
  for (int i = 0; i < 40; ++i) sockets.add(100 + i, holders[static_cast<size_t>(i)]);
  {
    WorkerPool pool(4);
    sockets.readAll(pool);
  }
  std::string readLog = sources.log();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(
        found(sockets, 100 + i, holders[static_cast<size_t>(i)], static_cast<uint64_t>(1000 + i)),
        "TCP IPv4 127.0.0.1:" + std::to_string(1000 + i) + " 0.0.0.0:0 LISTENING");
  }
  EXPECT_EQ(sources.log(), readLog) << "everything was read on the pool";
}

}  // namespace
}  // namespace parentry
