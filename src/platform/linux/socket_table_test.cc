/*
 * Checks how the text tables of /proc/net become socket records, and how the platform answers
 * descriptor and socket queries from them. The first two tests feed single table lines to
 * parseSocketTable and compare the records as decoded text. The last two build a small /proc tree
 * of files and symbolic links in a temporary directory and run LinuxPlatform on it, so they depend
 * on no real process or socket.
 */
#include <gtest/gtest.h>

#include "network/socket_decoders.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/proc_text.h"
#include "testing/temp_dir.h"

#include <unistd.h>

namespace parentry {
namespace {

// Each table starts with this one line of headings; alone, it makes a table without sockets.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Only the addresses, the state and the inode vary; the other columns are fixed filler that keeps
// the inode in its place. Addresses are passed as the kernel prints them, in hex with each 32-bit
// group in little-endian byte order.
std::string tableLine(const std::string& local, const std::string& remote, const std::string& state,
                      const std::string& inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kLoopback6 = "00000000000000000000000001000000";  // ::1 as the kernel prints it

/// A record's decoded form: type family local:port remote:port state.
std::string decoded(const socket_fdinfo& record) {
  // A record without a type or family shows as "?", so a test can tell it from a missing record.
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
    TableKind kind;
    std::string expected;  // "" for a line that is skipped
  } cases[] = {
      {tableLine("0100007F:0277", "00000000:0000", "0A", "1001"), kDarwinAfInet, TableKind::kTcp,
       "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING"},
      {tableLine("0500000A:0385", "0900000A:01BB", "01", "1002"), kDarwinAfInet, TableKind::kTcp,
       "TCP IPv4 10.0.0.5:901 10.0.0.9:443 ESTABLISHED"},
      {tableLine(kLoopback6 + ":1F90", kLoopback6 + ":C350", "08", "1003"), kDarwinAfInet6,
       TableKind::kTcp, "TCP IPv6 ::1:8080 ::1:50000 CLOSE WAIT (received fin, waiting for close) "},
      {tableLine("0000000000000000FFFF00000100007F:0035", std::string(32, '0') + ":0000", "07",
                 "1004"),
       kDarwinAfInet6, TableKind::kUdp, "UDP IPv6 ::ffff:127.0.0.1:53 :::0 CLOSED"},
      {tableLine("00000000:0001", "00000000:0000", "07", "1005"), kDarwinAfInet, TableKind::kUdp,
       "UDP IPv4 0.0.0.0:1 0.0.0.0:0 CLOSED"},
      // A raw socket's port column holds its protocol (1: ICMP); it has no port.
      {tableLine("0100007F:0001", "00000000:0000", "07", "1009"), kDarwinAfInet, TableKind::kRaw,
       "UDP IPv4 127.0.0.1:0 0.0.0.0:0 CLOSED"},
      {tableLine("0100007F:0277", "00000000:0000", "06", "0"), kDarwinAfInet, TableKind::kTcp, ""},
      {tableLine("0100007G:0277", "00000000:0000", "0A", "1006"), kDarwinAfInet, TableKind::kTcp, ""},
      {tableLine("0100007F:10277", "00000000:0000", "0A", "1007"), kDarwinAfInet, TableKind::kTcp, ""},
      {tableLine(kLoopback6 + ":0277", "00000000:0000", "0A", "1008"), kDarwinAfInet, TableKind::kTcp, ""},
      {"   0: 0100007F:0277 00000000:0000 0A\n", kDarwinAfInet, TableKind::kTcp, ""},
  };
  for (const Case& c : cases) {
    SocketFacts table;
    parseSocketTable(kHeader + c.line, c.family, c.kind, table);
    // Five rows must leave the table empty: inode 0, a digit that is not hex (G), a port of five
    // digits, an IPv6 address in an IPv4 table, and a line that ends before its inode.
    if (c.expected.empty()) {
      EXPECT_TRUE(table.empty()) << c.line;
      continue;
    }
    // A fatal check, since begin() of an empty table must not be dereferenced below.
    ASSERT_EQ(table.size(), 1u) << c.line;
    EXPECT_EQ(decoded(toRecord(table.begin()->second)), c.expected);
  }
}

// NEW_SYN_RECV (0C) shares the text of SYN_RECV (03). The numbers on either side of the defined
// range, 00 and 0D, must still give a socket, with an unknown state.
TEST(SocketTableTest, NamesEveryLinuxTcpStateByItsBsdText) {
  // Linux's numbers (include/net/tcp_states.h), as the table prints them in hex.
  struct Case {
    const char* linuxState;
    const char* hex;
    std::string text;
  } cases[] = {
      {"ESTABLISHED", "01", "ESTABLISHED"},
      {"SYN_SENT", "02", "SYN SENT (active, have sent syn)"},
      {"SYN_RECV", "03", "SYN RECEIVED (have send and received syn)"},
      {"FIN_WAIT1", "04", "FIN WAIT1 (have closed, sent fin)"},
      {"FIN_WAIT2", "05", "FIN WAIT2 (have closed, fin is acked)"},
      {"TIME_WAIT", "06", "TIME WAIT (in 2*msl quiet wait after close)"},
      {"CLOSE", "07", "CLOSED"},
      {"CLOSE_WAIT", "08", "CLOSE WAIT (received fin, waiting for close) "},
      {"LAST_ACK", "09", "LAST ACK (had fin and close; await FIN ACK)"},
      {"LISTEN", "0A", "LISTENING"},
      {"CLOSING", "0B", "CLOSING (closed xchd FIN; await FIN ACK)"},
      {"NEW_SYN_RECV", "0C", "SYN RECEIVED (have send and received syn)"},
      {"(none)", "00", "Unknown"},
      {"(none)", "0D", "Unknown"},
  };
  for (const Case& c : cases) {
    SocketFacts table;
    // Address and inode stay the same, so only the state can change the text. TIME_WAIT is kept
    // here because its inode is 77: a line is dropped for inode 0, not for its state.
    parseSocketTable(kHeader + tableLine("0100007F:0277", "00000000:0000", c.hex, "77"),
                     kDarwinAfInet, TableKind::kTcp, table);
    ASSERT_EQ(table.size(), 1u) << c.linuxState;
    EXPECT_EQ(getStatus(toRecord(table.begin()->second)), c.text) << c.linuxState;
  }
}

/// Process 42 and 43 share a network namespace, 44 has its own.
class SocketFixture {
 public:
  // The links are dangling on purpose: their target text, such as "socket:[1001]", carries the
  // kind and inode, as in a real /proc. Inodes 1001 and 1003 are listed in tables of process 42,
  // 9999 in none.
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
    // The table of 44 is empty, so its descriptor for socket 1001 can be answered only from the
    // other namespace.
    dir.write("44/net/tcp", kHeader);
  }
  void link(const std::string& name, const std::string& target) { dir.link(name, target); }
  TempDir dir;
};

TEST(SocketTableTest, ListsDescriptorsInAscendingOrderWithTheirKinds) {
  SocketFixture fixture;
  LinuxPlatform platform(fixture.dir.path(), 100);
  std::string listing;
  for (const proc_fdinfo& entry : platform.descriptors(42)) {
    // Sockets are marked "s" and everything else "-", so one string checks order, kinds and
    // completeness.
    listing += std::to_string(entry.proc_fd) + (entry.proc_fdtype == kProxFdTypeSocket ? "s " : "- ");
  }
  // Numeric order is what counts here: sorted as text, 10, 11 and 12 would come before 3.
  EXPECT_EQ(listing, "0- 3s 4- 5s 10s 11- 12- ");
  EXPECT_TRUE(platform.descriptors(99).empty());  // no such process
}

TEST(SocketTableTest, AnswersSocketQueriesFromTheTablesOfEachNamespaceReadOnce) {
  SocketFixture fixture;
  // One platform serves all the queries below, because the later ones rely on tables that the
  // earlier ones made it read.
  LinuxPlatform platform(fixture.dir.path(), 100);
  auto query = [&](int32_t pid, int32_t fd) {
    std::optional<socket_fdinfo> record = platform.socketInfo(pid, fd);
    return record ? decoded(*record) : "nothing";
  };
  // This must run before the table is deleted further down: it makes the platform read 42/net/tcp.
  EXPECT_EQ(query(42, 3), "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");
  EXPECT_EQ(query(42, 10), "UDP IPv6 ::1:53 :::0 CLOSED");
  // Socket 9999 still gets a record, but one without type or family, unlike the pipe and the file
  // below, which get none.
  EXPECT_TRUE(query(42, 5).starts_with("? ?")) << "a unix socket has no internet family";
  EXPECT_EQ(query(42, 4), "nothing");   // a pipe
  EXPECT_EQ(query(42, 12), "nothing");  // a file
  EXPECT_EQ(query(42, 13), "nothing");  // closed, or never open

  ::unlink((fixture.dir.path() + "/42/net/tcp").c_str());
  // The file is gone by now and 43 has no tables of its own, so the answer must come from what was
  // read for 42, matched by the shared namespace name.
  EXPECT_EQ(query(43, 7), "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");  // same namespace
  // 44 is in another namespace now, but holds socket 1001 of the first: it is found there.
  EXPECT_EQ(query(44, 3), "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");
}

}  // namespace
}  // namespace parentry
