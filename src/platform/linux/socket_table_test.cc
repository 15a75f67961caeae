#include <gtest/gtest.h>

#include <filesystem>

#include "network/socket_decoders.h"
#include "platform/fake/temp_dir.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/proc_text.h"

namespace parentry {
namespace {

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::string tableLine(const std::string& local, const std::string& remote, const std::string& state,
                      const std::string& inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kLoopback6 = "00000000000000000000000001000000";  // ::1 as the kernel prints it

/// A record's decoded form: type family local:port remote:port state.
std::string decoded(const socket_fdinfo& record) {
  std::string type = getType(record).value_or("?");
  std::string family = getSocketFamily(record).value_or("?");
  bool v4 = family == "IPv4";
  return type + " " + family + " " + (v4 ? getIP4SourceAddress(record) : getIP6SourceAddress(record)) +
         ":" + std::to_string(getLocalPort(record, type)) + " " +
         (v4 ? getIP4DestinationAddress(record) : getIP6DestinationAddress(record)) + ":" +
         std::to_string(getRemotePort(record, "TCP")) + " " + getStatus(record);
}

TEST(SocketTableTest, ReadsTheKernelsTextIntoSocketRecords) {
  struct Case {
    std::string line;
    int32_t family;
    bool tcp;
    std::string expected;  // "" for a line that is skipped
  } cases[] = {
      {tableLine("0100007F:0277", "00000000:0000", "0A", "1001"), AF_INET_DARWIN, true,
       "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING"},
      {tableLine("0500000A:0385", "0900000A:01BB", "01", "1002"), AF_INET_DARWIN, true,
       "TCP IPv4 10.0.0.5:901 10.0.0.9:443 ESTABLISHED"},
      {tableLine(kLoopback6 + ":1F90", kLoopback6 + ":C350", "08", "1003"), AF_INET6_DARWIN,
       true, "TCP IPv6 ::1:8080 ::1:50000 CLOSE WAIT (received fin, waiting for close) "},
      {tableLine("0000000000000000FFFF00000100007F:0035", std::string(32, '0') + ":0000", "07",
                 "1004"),
       AF_INET6_DARWIN, false, "UDP IPv6 ::ffff:127.0.0.1:53 :::0 CLOSED"},
      {tableLine("00000000:0001", "00000000:0000", "07", "1005"), AF_INET_DARWIN, false,
       "UDP IPv4 0.0.0.0:1 0.0.0.0:0 CLOSED"},
      {tableLine("0100007F:0277", "00000000:0000", "06", "0"), AF_INET_DARWIN, true, ""},
      {tableLine("0100007G:0277", "00000000:0000", "0A", "1006"), AF_INET_DARWIN, true, ""},
      {tableLine("0100007F:10277", "00000000:0000", "0A", "1007"), AF_INET_DARWIN, true, ""},
      {tableLine(kLoopback6 + ":0277", "00000000:0000", "0A", "1008"), AF_INET_DARWIN, true, ""},
      {"   0: 0100007F:0277 00000000:0000 0A\n", AF_INET_DARWIN, true, ""},
  };
  for (const Case& c : cases) {
    SocketTable table;
    parseSocketTable(kHeader + c.line, c.family, c.tcp, table);
    if (c.expected.empty()) {
      EXPECT_TRUE(table.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(table.size(), 1u) << c.line;
    EXPECT_EQ(decoded(table.begin()->second), c.expected);
  }
}

TEST(SocketTableTest, TranslatesLinuxTcpStatesToBsdNumbers) {
  // ESTABLISHED SYN_SENT SYN_RECV FIN_WAIT1 FIN_WAIT2 TIME_WAIT CLOSE CLOSE_WAIT LAST_ACK
  // LISTEN CLOSING NEW_SYN_RECV
  std::vector<int32_t> bsd;
  for (uint32_t state = 0; state <= 13; ++state) bsd.push_back(bsdTcpState(state));
  EXPECT_EQ(bsd, (std::vector<int32_t>{-1, 4, 2, 3, 6, 9, 10, 0, 5, 8, 1, 7, 3, -1}));
}

/// Process 42 and 43 share a network namespace, 44 has its own.
class SocketFixture {
 public:
  SocketFixture() {
    dir.write("stat", "btime 1700000000\n");
    link("42/fd/0", "/dev/null");
    link("42/fd/3", "socket:[1001]");
    link("42/fd/4", "pipe:[77]");
    link("42/fd/5", "socket:[9999]");  // a unix socket: in no internet table
    link("42/fd/10", "socket:[1003]");
    link("42/fd/11", "anon_inode:[eventfd]");
    link("42/fd/12", "/var/log/" + std::string(300, 'l'));  // a long path is a descriptor too
    link("42/ns/net", "net:[4026531840]");
    dir.write("42/net/tcp", kHeader + tableLine("0100007F:0277", "00000000:0000", "0A", "1001"));
    dir.write("42/net/udp6", kHeader + tableLine(kLoopback6 + ":0035", std::string(32, '0') +
                                                     ":0000", "07", "1003"));
    link("43/fd/7", "socket:[1001]");
    link("43/ns/net", "net:[4026531840]");  // and no net/ of its own: the tables are shared
    link("44/fd/3", "socket:[1001]");
    link("44/ns/net", "net:[4026532000]");
    dir.write("44/net/tcp", kHeader);
  }
  void link(const std::string& name, const std::string& target) {
    std::filesystem::create_directories((dir.path() / name).parent_path());
    std::filesystem::create_symlink(target, dir.path() / name);
  }
  TempDir dir;
};

TEST(SocketTableTest, ListsDescriptorsInAscendingOrderWithTheirKinds) {
  SocketFixture fixture;
  LinuxPlatform platform(fixture.dir.path().string(), 100);
  int32_t room = platform.pidInfo(42, PROC_PIDLISTFDS, 0, nullptr, 0);
  EXPECT_GE(room, 7 * 8);
  std::vector<proc_fdinfo> entries(static_cast<size_t>(room) / 8);
  int32_t filled = platform.pidInfo(42, PROC_PIDLISTFDS, 0, entries.data(), room);
  ASSERT_EQ(filled, 7 * 8);
  std::string listing;
  for (int i = 0; i < 7; ++i) {
    listing += std::to_string(entries[static_cast<size_t>(i)].proc_fd) +
               (entries[static_cast<size_t>(i)].proc_fdtype == PROX_FDTYPE_SOCKET ? "s " : "- ");
  }
  EXPECT_EQ(listing, "0- 3s 4- 5s 10s 11- 12- ");
  EXPECT_EQ(platform.pidInfo(42, PROC_PIDLISTFDS, 0, entries.data(), 2 * 8), 2 * 8);
  EXPECT_EQ(platform.pidInfo(99, PROC_PIDLISTFDS, 0, nullptr, 0), 0);  // no such process
}

TEST(SocketTableTest, AnswersSocketQueriesFromTheNamespacesTablesReadOnce) {
  SocketFixture fixture;
  LinuxPlatform platform(fixture.dir.path().string(), 100);
  auto query = [&](int32_t pid, int32_t fd, std::string* text) {
    socket_fdinfo record{};
    int32_t result = platform.pidFdInfo(pid, fd, PROC_PIDFDSOCKETINFO, &record, 792);
    *text = decoded(record);
    return result;
  };
  std::string text;
  EXPECT_EQ(query(42, 3, &text), 792);
  EXPECT_EQ(text, "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");
  EXPECT_EQ(query(42, 10, &text), 792);
  EXPECT_EQ(text, "UDP IPv6 ::1:53 :::0 CLOSED");
  EXPECT_EQ(query(42, 5, &text), 792);
  EXPECT_TRUE(text.starts_with("? ?")) << "a unix socket has no internet family";
  EXPECT_EQ(query(42, 4, &text), 0);   // a pipe
  EXPECT_EQ(query(42, 12, &text), 0);  // a file
  EXPECT_EQ(query(42, 13, &text), 0);  // closed, or never open

  std::filesystem::remove(fixture.dir.path() / "42/net/tcp");
  EXPECT_EQ(query(43, 7, &text), 792);  // the same namespace: not read again
  EXPECT_EQ(text, "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");
  EXPECT_EQ(query(44, 3, &text), 792);  // another namespace, where inode 1001 is no TCP socket
  EXPECT_TRUE(text.starts_with("? ?"));
}

}  // namespace
}  // namespace parentry
