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
    std::map<DiagDump, SocketFacts> dumps;      ///< a dump not here fails
    std::map<std::string, std::string> tables;  ///< a table not here cannot be read
  };
  struct Answer {
    SocketKind kind;
    SocketFact fact;
  };

  std::unique_ptr<NamespaceView> open(const NetNamespace& ns) override {
    note("open " + ns.name + " through " + std::to_string(ns.member));
    return std::make_unique<View>(*this, ns.name);
  }
  SocketKind ask(const HeldSocket& socket, SocketFact* fact) override {
    note("ask " + std::to_string(socket.inode));
    auto answer = answers.find(socket.inode);
    if (answer == answers.end()) return SocketKind::kUnknown;
    *fact = answer->second.fact;
    return answer->second.kind;
  }
  /// What was asked, one line each.
  std::string log() {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }

  std::map<std::string, Namespace> namespaces;  ///< by name
  std::map<uint64_t, Answer> answers;           ///< by inode; none: kUnknown

 private:
  class View : public NamespaceView {
   public:
    View(ScriptedSources& sources, std::string name) : sources_(sources), name_(std::move(name)) {}
    bool dump(DiagDump dump, SocketFacts& into) override {
      sources_.note("dump " + std::to_string(static_cast<int>(dump)));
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
    std::lock_guard<std::mutex> hold(lock_);
    log_ += line + "\n";
  }

  std::mutex lock_;
  std::string log_;
};

/// A process in namespace `ns` that holds the sockets `inodes` as descriptors 3, 4, ...
ProcessFacts holder(const std::string& ns, const std::vector<uint32_t>& inodes) {
  ProcessFacts facts;
  facts.stat = StatFields{'S', 1, 500};
  int32_t fd = 3;
  for (uint32_t inode : inodes) facts.fds.push_back({fd++, inode});
  facts.networkNamespace = ns;
  return facts;
}

/// What `find` gives for the socket `inode` of process `pid`, decoded.
std::string found(NamespaceSockets& sockets, int32_t pid, const ProcessFacts& facts,
                  uint64_t inode) {
  for (const FdFact& fd : facts.fds) {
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
  ns.tables["tcp"] = kTableHeader + tableLine("0100007F:0016", "00000000:0000", "0A", "1002");
  // The UDP dump fails: its table is read instead.
  ns.tables["udp"] = kTableHeader + tableLine("0100007F:0035", "00000000:0000", "07", "1003");
  ns.dumps[DiagDump::kUdp6] = {};
  ns.tables["raw"] = kTableHeader + tableLine("0100007F:0001", "00000000:0000", "07", "1004");
  NamespaceSockets sockets(sources);
  ProcessFacts facts = holder("net:[1]", {1001, 1002, 1003, 1004});
  sockets.add(42, facts);
  sockets.readAll(1);
  EXPECT_EQ(sources.log(),
            "open net:[1] through 42\n"
            "dump 0\n"                                 // TCP, for tcp and tcp6 both
            "dump 1\ntable udp\n"                      // UDP over IPv4 failed
            "dump 2\n"                                 // UDP over IPv6
            "dump 3\ntable udplite\n"                  // UDP-Lite: the dumps fail
            "dump 4\ntable udplite6\n"
            "table raw\ntable raw6\ntable icmp\ntable icmp6\n");  // no dumps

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

TEST(NamespaceSocketsTest, LooksForASocketOutsideItsNamespaceInTheFallbackOrder) {
  SocketFact asked = listening(22);
  struct Case {
    const char* what;
    bool inOtherNamespace;
    std::optional<ScriptedSources::Answer> answer;
    bool listedWhenReadAgain;
    std::string expected;
    std::string asked;  // what was asked after the snapshot
  } cases[] = {
      {"kept from another namespace", true, ScriptedSources::Answer{SocketKind::kInternet, asked},
       true, kListening631, ""},
      {"of a namespace no process is in", false,
       ScriptedSources::Answer{SocketKind::kInternet, asked}, true,
       "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING", "ask 7\n"},
      {"of another family", false, ScriptedSources::Answer{SocketKind::kOther, asked}, true,
       "? ? :::0 :::0 CLOSED", "ask 7\n"},
      {"made during the run, and cannot be asked", false, std::nullopt, true, kListening631,
       "ask 7\nopen net:[1] through 42\n"},
      {"nowhere", false, std::nullopt, false, "nothing",
       "ask 7\nopen net:[1] through 42\n"},
  };
  for (const Case& c : cases) {
    ScriptedSources sources;
    sources.namespaces["net:[1]"].dumps[DiagDump::kTcp] = {};
    sources.namespaces["net:[2]"].dumps[DiagDump::kTcp] = {};
    if (c.inOtherNamespace) sources.namespaces["net:[2]"].dumps[DiagDump::kTcp] = {{7, listening(631)}};
    if (c.answer) sources.answers[7] = *c.answer;
    NamespaceSockets sockets(sources);
    ProcessFacts facts = holder("net:[1]", {7});
    sockets.add(42, facts);
    sockets.add(43, holder("net:[2]", {8}));
    sockets.readAll(1);
    std::string before = sources.log();
    if (c.listedWhenReadAgain) sources.namespaces["net:[1]"].dumps[DiagDump::kTcp] = {{7, listening(631)}};
    EXPECT_EQ(found(sockets, 42, facts, 7), c.expected) << c.what;
    std::string after = sources.log().substr(before.size());
    // Only the opening of a read is of interest here, not its dumps and tables.
    std::string opened;
    for (size_t start = 0, end; (end = after.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = after.substr(start, end - start + 1);
      if (line.starts_with("ask") || line.starts_with("open")) opened += line;
    }
    EXPECT_EQ(opened, c.asked) << c.what;
  }
}

TEST(NamespaceSocketsTest, KeepsWhatTheFurtherPlacesSaidOfASocket) {
  ScriptedSources sources;
  sources.answers[7] = {SocketKind::kInternet, listening(22)};
  NamespaceSockets sockets(sources);
  ProcessFacts first = holder("net:[1]", {7});
  ProcessFacts second = holder("net:[1]", {7});
  EXPECT_EQ(found(sockets, 42, first, 7), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  EXPECT_EQ(found(sockets, 43, second, 7), "TCP IPv4 127.0.0.1:22 0.0.0.0:0 LISTENING");
  std::string log = sources.log();
  EXPECT_EQ(log.find("ask 7"), log.rfind("ask 7")) << "asked once:\n" << log;
}

TEST(NamespaceSocketsTest, ReadsEachNamespaceOnceThroughTheFirstProcessSeenInIt) {
  ScriptedSources sources;
  NamespaceSockets sockets(sources);
  ProcessFacts unnamed = holder("", {9});
  unnamed.stat.reset();
  sockets.add(42, holder("net:[1]", {1}));
  sockets.add(41, holder("net:[1]", {2}));
  sockets.add(43, holder("net:[2]", {3}));
  sockets.add(44, holder("net:[3]", {}));  // holds no socket
  sockets.add(45, unnamed);                 // its link could not be read: it stands alone
  sockets.readAll(1);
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
  EXPECT_EQ(sources.log().find("open net:[1] through 42\n"), 0u);
}

TEST(NamespaceSocketsTest, ReadsManyNamespacesOnSeveralWorkers) {
  ScriptedSources sources;
  for (int i = 0; i < 40; ++i) {
    sources.namespaces["net:[" + std::to_string(i) + "]"].dumps[DiagDump::kTcp] = {
        {static_cast<uint64_t>(1000 + i), listening(static_cast<uint16_t>(1000 + i))}};
  }
  NamespaceSockets sockets(sources);
  std::vector<ProcessFacts> holders;
  holders.reserve(40);
  for (int i = 0; i < 40; ++i) {
    holders.push_back(holder("net:[" + std::to_string(i) + "]", {static_cast<uint32_t>(1000 + i)}));
  }
  for (int i = 0; i < 40; ++i) sockets.add(100 + i, holders[static_cast<size_t>(i)]);
  sockets.readAll(4);
  std::string readLog = sources.log();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(found(sockets, 100 + i, holders[static_cast<size_t>(i)], static_cast<uint64_t>(1000 + i)),
              "TCP IPv4 127.0.0.1:" + std::to_string(1000 + i) + " 0.0.0.0:0 LISTENING");
  }
  EXPECT_EQ(sources.log(), readLog) << "everything was read on the pool";
}

}  // namespace
}  // namespace parentry
