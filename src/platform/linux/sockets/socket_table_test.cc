/*
 * Checks the socket table parser and the sockstat counter over short texts written in the kernel's
 * format. The table tests put a header before one made-up line, parse it into an empty map, then
 * turn the fact into a socket record and compare the text decoded from that. A wrong byte order,
 * port or state therefore shows up as a wrong address, number or name in the text. The sockstat
 * test compares plain totals.
 */
#include "platform/linux/sockets/socket_table.h"

#include <gtest/gtest.h>

#include "network/socket_decoders.h"
#include "testing/fixture_text.h"

namespace parentry {
namespace {

// Ports are hex in the line and decimal in the expected text: 0277 is 2 * 256 + 119 = 631. The
// skipped lines each break one rule: inode 0, a "G" among the hex digits, a port of five digits,
// an IPv6 address in an IPv4 table, and a line that ends before its inode.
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
       TableKind::kTcp,
       "TCP IPv6 ::1:8080 ::1:50000 CLOSE WAIT (received fin, waiting for close) "},
      {tableLine("0000000000000000FFFF00000100007F:0035", std::string(32, '0') + ":0000", "07",
                 "1004"),
       kDarwinAfInet6, TableKind::kUdp, "UDP IPv6 ::ffff:127.0.0.1:53 :::0 CLOSED"},
      {tableLine("00000000:0001", "00000000:0000", "07", "1005"), kDarwinAfInet, TableKind::kUdp,
       "UDP IPv4 0.0.0.0:1 0.0.0.0:0 CLOSED"},
      // A raw socket's port column holds its protocol (1: ICMP); it has no port.
      {tableLine("0100007F:0001", "00000000:0000", "07", "1009"), kDarwinAfInet, TableKind::kRaw,
       "UDP IPv4 127.0.0.1:0 0.0.0.0:0 CLOSED"},
      {tableLine("0100007F:0277", "00000000:0000", "06", "0"), kDarwinAfInet, TableKind::kTcp, ""},
      {tableLine("0100007G:0277", "00000000:0000", "0A", "1006"), kDarwinAfInet, TableKind::kTcp,
       ""},
      {tableLine("0100007F:10277", "00000000:0000", "0A", "1007"), kDarwinAfInet, TableKind::kTcp,
       ""},
      {tableLine(kLoopback6 + ":0277", "00000000:0000", "0A", "1008"), kDarwinAfInet,
       TableKind::kTcp, ""},
      {"   0: 0100007F:0277 00000000:0000 0A\n", kDarwinAfInet, TableKind::kTcp, ""},
  };
  for (const Case& c : cases) {
    SocketFacts table;
    // The parser drops the first line unread, so without the header the case's own line would be
    // lost.
    parseSocketTable(kTableHeader + c.line, c.family, c.kind, table);
    if (c.expected.empty()) {
      EXPECT_TRUE(table.empty()) << c.line;
      continue;
    }
    // This has to stop the test on a mismatch, since begin() of an empty map must not be
    // dereferenced below.
    ASSERT_EQ(table.size(), 1u) << c.line;
    EXPECT_EQ(decoded(toRecord(table.begin()->second)), c.expected);
  }
}

// States 01 to 0C each have a text, with 03 and 0C sharing one. The numbers just outside that
// range, 00 and 0D, still give a socket, whose state reads "Unknown".
TEST(SocketTableTest, NamesEveryLinuxTcpStateByItsBsdText) {
  // Linux's numbers (include/net/tcp_states.h), as the table prints them in hex.
  struct Case {
    // Used only to label a failure; the parser is given the hex number.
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
    parseSocketTable(kTableHeader + tableLine("0100007F:0277", "00000000:0000", c.hex, "77"),
                     kDarwinAfInet, TableKind::kTcp, table);
    ASSERT_EQ(table.size(), 1u) << c.linuxState;
    EXPECT_EQ(getStatus(toRecord(table.begin()->second)), c.text) << c.linuxState;
  }
}

// The first text counts 5 + 3 + 1 = 9, leaving out its RAW and FRAG lines, and the second 300 + 12
// + 0 = 312. The lines that add up to 0 fail in turn on a count that is no number, "in use" for
// "inuse", a label without its colon and a label that is not listed.
TEST(SocketTableTest, CountsTheInternetSocketsInUseThatSockstatNames) {
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"sockets: used 310\nTCP: inuse 5 orphan 0 tw 2 alloc 7 mem 1\nUDP: inuse 3 mem 2\n"
       "UDPLITE: inuse 1\nRAW: inuse 4\nFRAG: inuse 0 memory 0\n",
       9},
      {"TCP6: inuse 300\nUDP6: inuse 12\nUDPLITE6: inuse 0\nRAW6: inuse 1\nFRAG6: inuse 0 memory "
       "0\n",
       312},
      {"TCP: inuse 7", 7},  // no terminator
      {"TCP: inuse x orphan 0\nUDP: in use 3\nUDP 4\nTCPX: inuse 9\n\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(socketsInUse(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace parentry
