/*
 * Checks where the resolver finds each socket's facts and how often it goes to its sources to get
 * them. A scripted source hands out canned dumps, tables and answers and logs each request, so a
 * test can compare both the facts returned and the path taken to them. Tests build process facts
 * around inode numbers, mostly register them with add() and run readAll(), then query through
 * found(), which turns a fact into readable text. The resolver keeps pointers to registered facts
 * and to the source, so both are declared to outlive its use of them.
 */
#include "platform/linux/namespace_sockets.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "testing/socket_record_builder.h"
#include "platform/linux/fixture_text.h"

namespace parentry {
namespace {

/// A listening TCP socket on 127.0.0.1 with the given port.
SocketFact listening(uint16_t port) {
  return {kDarwinAfInet, kSockInfoTcp, 1, port, 0, ipv4Field(127, 0, 0, 1), {}};
}

/// Sources that the test scripts, and that write down what was asked of them, in order.
class ScriptedSources : public SocketSources {
 public:
  struct Namespace {
    // An entry with no sockets differs from a missing one: the dump then succeeds and lists
    // nothing, so the text table is not read.
    std::map<DiagDump, SocketFacts> dumps;      ///< a dump not here fails
    std::map<std::string, std::string> tables;  ///< a table not here cannot be read
  };

  std::unique_ptr<NamespaceView> open(const NetNamespace& ns) override {
    // Logging the member process lets a test check which process a namespace was read through, not
    // just that it was read.
    note("open " + ns.name + " through " + std::to_string(ns.member));
    return std::make_unique<View>(*this, ns.name);
  }
  std::vector<Asked> ask(const std::vector<HeldSocket>& sockets, unsigned) override {
    std::vector<Asked> given;
    for (const HeldSocket& socket : sockets) {
      note("ask " + std::to_string(socket.inode) + " of " + std::to_string(socket.pid));
      auto answer = answers.find(socket.inode);
      // One answer is pushed for each socket, in the order given, because lookFurther() pairs
      // questions and answers by index.
      given.push_back(answer == answers.end() ? Asked{} : answer->second);
    }
    return given;
  }
  /// What was asked, one line each.
  std::string log() {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }

  std::map<std::string, Namespace> namespaces;  ///< by name
  std::map<uint64_t, Asked> answers;            ///< by inode; none: kUnknown

 private:
  class View : public NamespaceView {
   public:
    View(ScriptedSources& sources, std::string name) : sources_(sources), name_(std::move(name)) {}
    bool dump(DiagDump dump, SocketFacts& into) override {
      sources_.note("dump " + std::to_string(static_cast<int>(dump)));
      // No lock is held here, and operator[] inserts a missing name, so a test that reads on
      // several workers fills in its namespaces beforehand.
      const Namespace& ns = sources_.namespaces[name_];
      auto given = ns.dumps.find(dump);
      if (given == ns.dumps.end()) return false;
      into.insert(given->second.begin(), given->second.end());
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
    // Views are used from the pool's threads when readAll() has several workers, so each line is
    // appended whole under the lock.
    std::lock_guard<std::mutex> hold(lock_);
    log_ += line + "\n";
  }

  std::mutex lock_;
  std::string log_;
};

/// A process in namespace `ns` that holds the sockets `inodes` as descriptors 3, 4, ...
ProcessFacts holder(const std::string& ns, const std::vector<uint32_t>& inodes) {
  ProcessFacts facts;
  // The stat fields must be present: lookFurther() skips a holder without them, and its unlisted
  // sockets would not be asked.
  facts.stat = StatFields{'S', 1, 0, 1, 500, "x"};
  auto table = std::make_shared<DescriptorTable>();
  int32_t fd = 3;
  for (uint32_t inode : inodes) table->fds.push_back({fd++, inode});
  // The table is held by shared pointer, so a copy of these facts shares it, as processes with a
  // common descriptor table do.
  facts.descriptors = std::move(table);
  facts.networkNamespace = ns;
  return facts;
}

/// What `find` gives for the socket `inode` of process `pid`, decoded.
std::string found(NamespaceSockets& sockets, int32_t pid, const ProcessFacts& facts,
                  uint64_t inode) {
  // Takes the descriptor number from the facts themselves; an inode the process lacks gives "not
  // held", which keeps a mistake in a test apart from the resolver's "nothing".
  for (const FdFact& fd : facts.descriptors->fds) {
    if (fd.socketInode != inode) continue;
    std::optional<SocketFact> fact = sockets.find(pid, facts, fd.fd, inode);
    return fact ? decoded(toRecord(*fact)) : "nothing";
  }
  return "not held";
}

const std::string kListening631 = "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING";

TEST(NamespaceSocketsTest, ReadsEachTableFromItsDumpElseFromItsText) {
  ScriptedSources sources;
  ScriptedSources::Namespace& ns = sources.namespaces["net:[1]"];
  ns.dumps[DiagDump::kTcp] = {{1001, listening(631)}};
  // Inode 1002 stands only in this text. As the TCP dump succeeds, the table is not opened and
  // 1002 ends up being asked.
  ns.tables["tcp"] = kTableHeader + tableLine("0100007F:0016", "00000000:0000", "0A", "1002");
  // The UDP dump fails: its table is read instead.
  ns.tables["udp"] = kTableHeader + tableLine("0100007F:0035", "00000000:0000", "07", "1003");
  ns.dumps[DiagDump::kUdp6] = {};
  ns.tables["raw"] = kTableHeader + tableLine("0100007F:0001", "00000000:0000", "07", "1004");
  NamespaceSockets sockets(sources);
  ProcessFacts facts = holder("net:[1]", {1001, 1002, 1003, 1004});
  sockets.add(42, facts);
  sockets.readAll(1);
  // The log follows the order of kTables. For tcp6 the remembered result of dump 0 is used again,
  // so no second line appears.
  EXPECT_EQ(sources.log(),
            "open net:[1] through 42\n"
            "dump 0\n"                                 // TCP, for tcp and tcp6 both
            "dump 1\ntable udp\n"                      // UDP over IPv4 failed
            "dump 2\n"                                 // UDP over IPv6
            "dump 3\ntable udplite\n"                  // UDP-Lite: the dumps fail
            "dump 4\ntable udplite6\n"
            "table raw\ntable raw6\ntable icmp\ntable icmp6\n"  // no dumps
            "ask 1002 of 42\n");  // listed by no place read

  struct Case {
    uint64_t inode;
    std::string expected;
  } cases[] = {
      {1001, kListening631},
      {1003, "UDP IPv4 127.0.0.1:53 0.0.0.0:0 CLOSED"},
      {1004, "UDP IPv4 127.0.0.1:0 0.0.0.0:0 CLOSED"},
      {1002, "nothing"},  // only in the text of a table whose dump succeeded
  };
  for (const Case& c : cases) EXPECT_EQ(found(sockets, 42, facts, c.inode), c.expected) << c.inode;
}

/// The lines of `log` that open a namespace or ask a socket.
std::string opensAndAsks(const std::string& log) {
  std::string lines;
  // Moves from newline to newline; text after the last one would be dropped, but note() ends each
  // line with one.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start + 1);
    if (line.starts_with("ask") || line.starts_with("open")) lines += line;
  }
  return lines;
}

TEST(NamespaceSocketsTest, LooksForASocketOutsideItsNamespaceInTheFallbackOrder) {
  // Port 22 marks the socket's own answer and port 631 a namespace's listing, so the expected text
  // shows which place replied.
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
      {"of a namespace no process is in", false, asked,
       "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING", bothRead + "ask 7 of 42\n"},
      {"of another family", false, Asked{SocketKind::kOther, listening(22)},
       "? ? :::0 :::0 CLOSED", bothRead + "ask 7 of 42\n"},
      // Its namespace is not read again: each is read once per run.
      {"that cannot be asked", false, std::nullopt, "nothing", bothRead + "ask 7 of 42\n"},
      {"that could not be asked for want of descriptors", false, Asked{SocketKind::kShort, {}},
       "nothing", bothRead + "ask 7 of 42\n"},
  };
  // Each case gets a new source and resolver, since answers are kept by inode and would otherwise
  // carry over to the next case.
  for (const Case& c : cases) {
    ScriptedSources sources;
    sources.namespaces["net:[1]"].dumps[DiagDump::kTcp] = {};
    sources.namespaces["net:[2]"].dumps[DiagDump::kTcp] = {{8, listening(80)}};
    // Process 42 holds inode 7 but its own namespace does not list it. readAll() reads both
    // namespaces before looking further, so 7 is found here and not asked.
    if (c.inOtherNamespace) sources.namespaces["net:[2]"].dumps[DiagDump::kTcp][7] = listening(631);
    // Without a scripted answer the source returns kUnknown. For kOther the scripted fact is
    // ignored: the resolver stores a fact of family 0, shown with question marks.
    if (c.answer) sources.answers[7] = *c.answer;
    NamespaceSockets sockets(sources);
    ProcessFacts facts = holder("net:[1]", {7});
    ProcessFacts other = holder("net:[2]", {8});
    sockets.add(42, facts);
    sockets.add(43, other);
    sockets.readAll(1);
    // Anything read later would be too late: whatever the namespace lists now is not looked at.
    sources.namespaces["net:[1]"].dumps[DiagDump::kTcp] = {{7, listening(631)}};
    EXPECT_EQ(found(sockets, 42, facts, 7), c.expected) << c.what;
    EXPECT_EQ(opensAndAsks(sources.log()), c.log) << c.what;
    bool short_ = c.answer && c.answer->kind == SocketKind::kShort;
    // kUnknown and kShort both give "nothing"; only kShort puts the holder in notAsked(). Process
    // 43 stays out, as its socket 8 is listed.
    EXPECT_EQ(sockets.notAsked(), short_ ? std::vector<int32_t>{42} : std::vector<int32_t>{})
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
    // Multiples of 3 are left out of the dump, so 1000 of the 3000 held inodes must be asked.
    if (inode % 3 != 0) listed.emplace(inode, listening(static_cast<uint16_t>(inode)));
    held.push_back(static_cast<uint32_t>(inode));
  }
  sources.namespaces["net:[1]"].dumps[DiagDump::kTcp] = listed;
  for (uint64_t inode = 3; inode <= 3000; inode += 3) sources.answers[inode] = {SocketKind::kOther, {}};
  NamespaceSockets sockets(sources);
  ProcessFacts owner = holder("net:[1]", held);
  // Copying the facts copies the pointer to the table, so the resolver sees one table under 21
  // processes and looks through it once.
  std::vector<ProcessFacts> sharers(20, owner);  // the same table
  sockets.add(42, owner);
  for (size_t i = 0; i < sharers.size(); ++i) sockets.add(static_cast<int32_t>(100 + i), sharers[i]);
  sockets.readAll(4);
  for (const ProcessFacts& sharer : sharers) {
    // Inode 9 is a multiple of 3 and comes from the kept answers; 10 comes from the dump. Neither
    // lookup adds to the log.
    EXPECT_EQ(found(sockets, 100, sharer, 9), "? ? :::0 :::0 CLOSED");
    EXPECT_EQ(found(sockets, 100, sharer, 10), "TCP IPv4 127.0.0.1:10 0.0.0.0:0 LISTENING");
  }
  std::string log = opensAndAsks(sources.log());
  EXPECT_EQ(log.find("open"), log.rfind("open")) << "one read of the namespace";
  size_t asks = 0;
  for (size_t at = log.find("ask"); at != std::string::npos; at = log.find("ask", at + 1)) ++asks;
  EXPECT_EQ(asks, 1000u);
  // The sharers are processes 100 to 119, so a question put through one of them would contain " of
  // 1"; those through 42 do not.
  EXPECT_EQ(log.find(" of 1"), std::string::npos) << "asked through the first holder only";
}

TEST(NamespaceSocketsTest, KeepsWhatTheFurtherPlacesSaidOfASocket) {
  ScriptedSources sources;
  sources.answers[7] = {SocketKind::kInternet, listening(22)};
  NamespaceSockets sockets(sources);
  ProcessFacts first = holder("net:[1]", {7});
  ProcessFacts second = holder("net:[1]", {7});
  // Nothing was registered, so find() itself registers the namespace, reads it, and asks the
  // socket.
  EXPECT_EQ(found(sockets, 42, first, 7), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  // The second process has a descriptor table of its own; the answer is reused because it is kept
  // by inode, not by process or table.
  EXPECT_EQ(found(sockets, 43, second, 7), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  std::string log = sources.log();
  EXPECT_EQ(log.find("ask 7"), log.rfind("ask 7")) << "asked once:\n" << log;
}

TEST(NamespaceSocketsTest, ReadsEachNamespaceOnceThroughTheFirstProcessSeenInIt) {
  ScriptedSources sources;
  NamespaceSockets sockets(sources);
  ProcessFacts unnamed = holder("", {9});
  std::vector<ProcessFacts> held = {holder("net:[1]", {1}), holder("net:[1]", {2}),
                                    holder("net:[2]", {3}), holder("net:[3]", {})};
  sockets.add(42, held[0]);
  // The lower process number comes second on purpose: the order of add() decides who a namespace
  // is read through, not the number.
  sockets.add(41, held[1]);
  sockets.add(43, held[2]);
  sockets.add(44, held[3]);  // holds no socket
  sockets.add(45, unnamed);  // its link could not be read: it stands alone
  sockets.readAll(1);
  // The second pass finds each namespace marked read and no holder left to look through, so it
  // opens nothing.
  sockets.readAll(1);
  std::string opened;
  std::string log = sources.log();
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    if (log.compare(start, 5, "open ") == 0) opened += log.substr(start, end - start + 1);
  }
  EXPECT_EQ(opened, "open net:[1] through 42\nopen net:[2] through 43\nopen pid 45 through 45\n");
}

TEST(NamespaceSocketsTest, ReadsANamespaceNotReadYetWhenOneOfItsSocketsIsAskedFor) {
  ScriptedSources sources;
  sources.namespaces["net:[1]"].dumps[DiagDump::kTcp] = {{7, listening(631)}};
  NamespaceSockets sockets(sources);
  ProcessFacts late = holder("net:[1]", {7});
  EXPECT_EQ(found(sockets, 42, late, 7), kListening631);
  // Position 0 means that opening the namespace was the very first request.
  EXPECT_EQ(sources.log().find("open net:[1] through 42\n"), 0u);
}

TEST(NamespaceSocketsTest, ReadsManyNamespacesOnSeveralWorkers) {
  ScriptedSources sources;
  for (int i = 0; i < 40; ++i) {
    // Inode and port are both 1000 + i, unique to each namespace, so facts stored under the wrong
    // one would show as a wrong port.
    sources.namespaces["net:[" + std::to_string(i) + "]"].dumps[DiagDump::kTcp] = {
        {static_cast<uint64_t>(1000 + i), listening(static_cast<uint16_t>(1000 + i))}};
  }
  NamespaceSockets sockets(sources);
  std::vector<ProcessFacts> holders;
  holders.reserve(40);
  for (int i = 0; i < 40; ++i) {
    holders.push_back(holder("net:[" + std::to_string(i) + "]", {static_cast<uint32_t>(1000 + i)}));
  }
  // Registration starts only once the vector is complete, because add() keeps the address of each
  // element.
  for (int i = 0; i < 40; ++i) sockets.add(100 + i, holders[static_cast<size_t>(i)]);
  sockets.readAll(4);
  // The order of lines from several workers is not fixed, so the log is compared with this copy of
  // itself: lookups must add nothing.
  std::string readLog = sources.log();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(found(sockets, 100 + i, holders[static_cast<size_t>(i)], static_cast<uint64_t>(1000 + i)),
              "TCP IPv4 127.0.0.1:" + std::to_string(1000 + i) + " 0.0.0.0:0 LISTENING");
  }
  EXPECT_EQ(sources.log(), readLog) << "everything was read on the pool";
}

}  // namespace
}  // namespace parentry
