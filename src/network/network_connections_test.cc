/*
 * Runs networkConnections on a FakePlatform filled with hand-made descriptors and socket records.
 * Each connection is flattened by describe into one line of eight fields joined by '|', so a whole
 * result, with its order, compares as a list of strings. The records shared by the tests stand
 * first; the tests then cover the filter and order, a failing socket query, and processes that
 * yield nothing.
 */
#include "network/network_connections.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"

namespace parentry {
namespace {

std::string describe(const NetworkConnection& c) {
  return std::string(c.type().value_or("<none>")) + "|" + std::to_string(c.pid) + "|" +
         std::string(c.family()) + "|" + c.source() + "|" + std::to_string(c.sourcePort) + "|" +
         c.destination() + "|" + std::to_string(c.destinationPort) + "|" + std::string(c.status);
}

std::vector<std::string> describeAll(const std::vector<NetworkConnection>& connections) {
  std::vector<std::string> texts;
  texts.reserve(connections.size());
  for (const NetworkConnection& c : connections) texts.push_back(describe(c));
  return texts;
}

// State 4 is the one that reads "ESTABLISHED".
const socket_fdinfo kTcp = makeSocketRecord({.family = 2,
                                             .kind = 2,
                                             .localPort = 901,
                                             .remotePort = 443,
                                             .localAddress = ipv4Field(10, 0, 0, 5),
                                             .remoteAddress = ipv4Field(10, 0, 0, 9),
                                             .state = 4});
// Fails on both counts: family 1 is not an internet family and kind 0 has no type text.
const socket_fdinfo kUnix = makeSocketRecord({.family = 1, .kind = 0});
// The remote port and address are set on purpose: a UDP connection must drop them, which shows as
// an empty address and port 0 in "UDP|9|IPv6|::1|123||0|CLOSED".
const socket_fdinfo kUdp = makeSocketRecord({.family = 30,
                                             .kind = 1,
                                             .localPort = 123,
                                             .remotePort = 7,
                                             .localAddress = ipv6Field({0, 0, 0, 0, 0, 0, 0, 1}),
                                             .remoteAddress = ipv4Field(1, 2, 3, 4)});
const socket_fdinfo kTcp6 =
    makeSocketRecord({.family = 30,
                      .kind = 2,
                      .localPort = 901,
                      .remotePort = 443,
                      .localAddress = ipv6Field({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}),
                      .remoteAddress = ipv6Field({0xfe80, 0, 0, 0, 0, 0, 0, 9}),
                      .state = 4});
// Names no addresses and no remote port; the expected line has "::" on both sides and 0.
const socket_fdinfo kListen6 =
    makeSocketRecord({.family = 30, .kind = 2, .localPort = 22, .state = 1});

TEST(NetworkConnectionsTest, KeepsInternetSocketsInDescriptorOrder) {
  FakePlatform platform;
  // Descriptor 5 is a vnode that carries a valid TCP record: if the walk ignored the descriptor
  // type, an extra TCP line would appear.
  platform.add(
      {.pid = 9,
       .descriptors = {{.fd = 0, .type = kProxFdTypeVnode},
                       {.fd = 3, .record = kUnix},
                       {.fd = 4, .record = kTcp},
                       {.fd = 5, .type = kProxFdTypeVnode, .record = kTcp},
                       {.fd = 6, .record = kUdp},
                       {.fd = 7, .record = makeSocketRecord({.kind = 3})},
                       // a TCP kind in a family that is not internet
                       {.fd = 8, .record = makeSocketRecord({.family = 1, .kind = 2, .state = 1})},
                       {.fd = 9, .record = kTcp6},
                       {.fd = 10, .record = kListen6},
                       {.fd = 11, .record = kListen6}}});
  // Of the ten descriptors, 4, 6, 9, 10 and 11 remain, in that order.
  EXPECT_EQ(
      describeAll(networkConnections(platform, 9)),
      (std::vector<std::string>{
          "TCP|9|IPv4|10.0.0.5|901|10.0.0.9|443|ESTABLISHED", "UDP|9|IPv6|::1|123||0|CLOSED",
          "TCP|9|IPv6|2001:db8::5|901|fe80::9|443|ESTABLISHED", "TCP|9|IPv6|::|22|::|0|LISTENING",
          "TCP|9|IPv6|::|22|::|0|LISTENING",  // two descriptors of one socket: two records
      }));
  // Only socket descriptors are asked about.
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "socket 9 5"), 0);
}

TEST(NetworkConnectionsTest, SkipsOnlyTheDescriptorWhoseQueryFails) {
  FakePlatform platform;
  // The failing descriptor comes first, so the test also shows that the walk goes on after it.
  platform.add({.pid = 9,
                .descriptors = {{.fd = 3},  // the socket query fails
                                {.fd = 4, .record = kUdp}}});
  EXPECT_EQ(describeAll(networkConnections(platform, 9)),
            (std::vector<std::string>{"UDP|9|IPv6|::1|123||0|CLOSED"}));
}

TEST(NetworkConnectionsTest, AProcessThatIsGoneOrHasNoSocketsHasNoRecords) {
  FakePlatform platform;
  platform.add(
      {.pid = 9,
       .descriptors = {{.fd = 0, .type = kProxFdTypeVnode}, {.fd = 1, .type = kProxFdTypeVnode}}});
  // Process 9 exists but has only vnodes, while process 10 was never added: both give an empty
  // list, so a caller cannot tell them apart by the result.
  EXPECT_TRUE(networkConnections(platform, 9).empty());
  EXPECT_TRUE(networkConnections(platform, 10).empty());
}

}  // namespace
}  // namespace parentry
