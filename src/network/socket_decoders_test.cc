/*
 * Checks the socket record decoders one field at a time, on records from makeSocketRecord or on
 * zeroed ones with single bytes set. Address text is tested twice: against a table of chosen
 * cases, and against the system's inet_ntop over 200,000 generated addresses. The state test goes
 * through the whole table and one number past each end.
 */
#include "network/socket_decoders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>

#include "testing/socket_record_builder.h"

namespace parentry {
namespace {

TEST(SocketDecodersTest, DecodesFamilyAndKind) {
  // The two texts are expected independently: family 1 with kind 1 has no family text and yet is
  // "UDP".
  struct Case {
    int32_t family, kind;
    std::optional<std::string> familyText, typeText;
  } cases[] = {
      {1, 1, std::nullopt, "UDP"},         {2, 2, "IPv4", "TCP"},
      {30, 0, "IPv6", std::nullopt},       {30, 3, "IPv6", std::nullopt},
      {0, -1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    socket_fdinfo record = makeSocketRecord({.family = c.family, .kind = c.kind});
    EXPECT_EQ(getSocketFamily(record), c.familyText) << c.family;
    EXPECT_EQ(getType(record), c.typeText) << c.kind;
  }
}

TEST(SocketDecodersTest, ReadsPortsFromNetworkByteOrder) {
  // Single bytes are set in a zeroed record, so the expected ports rest on the byte layout and not
  // on a helper that swaps them.
  socket_fdinfo record{};
  reinterpret_cast<uint8_t*>(&record.insi_lport)[1] = 0x50;  // bytes 0x00 0x50: port 80
  reinterpret_cast<uint8_t*>(&record.insi_fport)[0] = 0x01;  // bytes 0x01 0xBB: port 443
  reinterpret_cast<uint8_t*>(&record.insi_fport)[1] = 0xBB;
  EXPECT_EQ(getLocalPort(record, "UDP"), 80);
  EXPECT_EQ(getLocalPort(record, "TCP"), 80);
  EXPECT_EQ(getLocalPort(record, "RAW"), 0);
  EXPECT_EQ(getRemotePort(record, "TCP"), 443);
  // The record still holds 443 here; the type alone makes the answer 0.
  EXPECT_EQ(getRemotePort(record, "UDP"), 0);
  // With both bytes 0xFF, a port kept in a signed 16-bit type would come out negative.
  socket_fdinfo high = makeSocketRecord({.localPort = 65535, .remotePort = 1});
  EXPECT_EQ(getLocalPort(high, "TCP"), 65535);
  EXPECT_EQ(getRemotePort(high, "TCP"), 1);
}

TEST(SocketDecodersTest, FormatsAddresses) {
  std::array<uint8_t, 16> noisyV4 = ipv4Field(127, 0, 0, 1);
  for (size_t i = 0; i < 12; ++i) noisyV4[i] = 0xAB;  // the first 12 bytes are ignored
  socket_fdinfo v4 =
      makeSocketRecord({.localAddress = noisyV4, .remoteAddress = ipv4Field(10, 0, 0, 9)});
  EXPECT_EQ(getIP4SourceAddress(v4), "127.0.0.1");
  EXPECT_EQ(getIP4DestinationAddress(v4), "10.0.0.9");
  EXPECT_EQ(getIP4SourceAddress(socket_fdinfo{}), "0.0.0.0");
  EXPECT_EQ(getIP6SourceAddress(socket_fdinfo{}), "::");

  auto v6 = ipv6Field;
  // Each address is the whole input, as eight words in host order; the last two rows cover the
  // dotted endings, mapped and compatible.
  struct Case {
    std::array<uint8_t, 16> address;
    std::string text;
  } cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x42}), "2001:db8::42"},
      {v6({0xfe80, 0, 0, 0, 0x1, 0, 0, 0x2}), "fe80::1:0:0:2"},         // the longest run
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // the first of equal runs
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // a lone zero stays
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0xABCD, 0xEF01, 0x2345, 0x6789, 0xABCD, 0xEF01, 0x2345, 0x6789}),
       "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}), "::ffff:127.0.0.1"},
      {v6({0, 0, 0, 0, 0, 0, 0x0a00, 0x0001}), "::10.0.0.1"},
  };
  for (const Case& c : cases) {
    socket_fdinfo record = makeSocketRecord({.family = 30, .remoteAddress = c.address});
    EXPECT_EQ(getIP6DestinationAddress(record), c.text);
  }
}

TEST(SocketDecodersTest, FormatsIPv6AsTheSystemsInetNtopDoes) {
  // Addresses made of few distinct words, so that runs of zeros, the IPv4 forms and their
  // near misses all come up often.
  std::mt19937 random(20261222);
  // Zero fills three of the eight places, which makes runs of zeros frequent; 0xffff is there for
  // the IPv4-mapped form and 1 for addresses such as "::1".
  const uint16_t kWords[] = {0, 0, 0, 1, 0xffff, 0xfe80, 0x7f00, 0x0a00};
  for (int round = 0; round < 200000; ++round) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      uint16_t word = kWords[random() % 8];
      // About one word in four becomes an arbitrary 16-bit value, which brings in groups of other
      // digits and lengths. The generator has a fixed seed, so a failing address comes up again on
      // the next run.
      if (random() % 4 == 0) word = static_cast<uint16_t>(random());
      // High byte first, as both functions expect network order.
      bytes[2 * i] = static_cast<uint8_t>(word >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(word & 0xFF);
    }
    char expected[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(::inet_ntop(AF_INET6, bytes, expected, sizeof expected), nullptr);
    // ASSERT leaves the test at the first difference, so one wrong rule does not report thousands
    // of addresses.
    ASSERT_EQ(formatIPv6(bytes), expected);
  }
}

TEST(SocketDecodersTest, NamesTcpStates) {
  // State 11 is the last entry of the table; 12 and -1 lie just outside it.
  struct Case {
    int32_t state;
    std::string text;
  } cases[] = {
      {0, "CLOSED"},
      {1, "LISTENING"},
      {2, "SYN SENT (active, have sent syn)"},
      {3, "SYN RECEIVED (have send and received syn)"},
      {4, "ESTABLISHED"},
      {5, "CLOSE WAIT (received fin, waiting for close) "},
      {6, "FIN WAIT1 (have closed, sent fin)"},
      {7, "CLOSING (closed xchd FIN; await FIN ACK)"},
      {8, "LAST ACK (had fin and close; await FIN ACK)"},
      {9, "FIN WAIT2 (have closed, fin is acked)"},
      {10, "TIME WAIT (in 2*msl quiet wait after close)"},
      {11, "RESERVED"},
      {12, "Unknown"},
      {-1, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getStatus(makeSocketRecord({.state = c.state})), c.text) << c.state;
  }
  // Pins the blank at the end of this text, which is easy to lose in an edit: 44 visible
  // characters and one more.
  EXPECT_EQ(getStatus(makeSocketRecord({.state = 5})).size(), 45u);
}

}  // namespace
}  // namespace parentry
