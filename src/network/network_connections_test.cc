#include "network/network_connections.h"

#include <gtest/gtest.h>

#include "network/socket_record_builder.h"
#include "platform/fake/fake_platform.h"

namespace parentry {
namespace {

std::string describe(const NetworkConnection& c) {
  return c.type.value_or("<none>") + "|" + std::to_string(c.pid) + "|" + c.family + "|" +
         c.source + "|" + std::to_string(c.sourcePort) + "|" + c.destination + "|" +
         std::to_string(c.destinationPort) + "|" + c.status;
}

std::vector<std::string> describeAll(const NetworkConnections& connections) {
  std::vector<std::string> texts;
  for (const NetworkConnection& c : connections.connections) texts.push_back(describe(c));
  return texts;
}

const socket_fdinfo kTcp = makeSocketRecord({.family = 2, .kind = 2, .localPort = 901,
                                             .remotePort = 443,
                                             .localAddress = ipv4Field(10, 0, 0, 5),
                                             .remoteAddress = ipv4Field(10, 0, 0, 9),
                                             .state = 4});
const socket_fdinfo kUnix = makeSocketRecord({.family = 1, .kind = 0});
const socket_fdinfo kUdp = makeSocketRecord({.family = 30, .kind = 1, .localPort = 123,
                                             .remotePort = 7,
                                             .remoteAddress = ipv4Field(1, 2, 3, 4)});
const socket_fdinfo kListen6 = makeSocketRecord({.family = 30, .kind = 2, .localPort = 22,
                                                 .state = 1});

TEST(NetworkConnectionsTest, KeepsInternetSocketsInDescriptorOrder) {
  FakePlatform platform;
  platform.add({.pid = 9, .descriptors = {{.fd = 0, .type = 1},
                                          {.fd = 3, .record = kUnix},
                                          {.fd = 4, .record = kTcp},
                                          {.fd = 5, .type = 1, .record = kTcp},  // not a socket
                                          {.fd = 6, .record = kUdp},
                                          {.fd = 7, .record = makeSocketRecord({.kind = 3})},
                                          {.fd = 8, .record = kListen6},
                                          {.fd = 9, .record = kListen6}}});
  NetworkConnections connections(platform, 9);
  EXPECT_EQ(connections.pid(), 9);
  EXPECT_EQ(describeAll(connections),
            (std::vector<std::string>{
                "TCP|9|IPv4|10.0.0.5|901|10.0.0.9|443|ESTABLISHED",
                "UDP|9|IPv6||123||0|CLOSED",
                "TCP|9|IPv6|::|22|::|0|LISTENING",
                "TCP|9|IPv6|::|22|::|0|LISTENING",  // two descriptors of one socket: two records
            }));
}

TEST(NetworkConnectionsTest, SkipsOnlyTheDescriptorWhoseQueryFails) {
  FakePlatform platform;
  platform.add({.pid = 9, .descriptors = {{.fd = 3, .record = kTcp, .recordResult = 791},
                                          {.fd = 4},  // the socket query fails
                                          {.fd = 5, .record = kUdp, .recordResult = 0},
                                          {.fd = 6, .record = kUdp}}});
  EXPECT_EQ(describeAll(NetworkConnections(platform, 9)),
            (std::vector<std::string>{"UDP|9|IPv6||123||0|CLOSED"}));
}

TEST(NetworkConnectionsTest, NeverReadsPastTheFilledEntries) {
  FakePlatform platform;
  platform.add({.pid = 9,
                .descriptors = {{.fd = 3, .record = kTcp}, {.fd = 4, .record = kUdp}},
                .reportedListBytes = 8});
  EXPECT_EQ(describeAll(NetworkConnections(platform, 9)),
            (std::vector<std::string>{"TCP|9|IPv4|10.0.0.5|901|10.0.0.9|443|ESTABLISHED"}));
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"fds 9", "fds 9", "socket 9 3"}));
}

TEST(NetworkConnectionsTest, AProcessThatIsGoneOrHasNoSocketsHasNoRecords) {
  FakePlatform platform;
  platform.add({.pid = 9, .descriptors = {{.fd = 0, .type = 1}, {.fd = 1, .type = 1}}});
  EXPECT_TRUE(NetworkConnections(platform, 9).connections.empty());
  EXPECT_TRUE(NetworkConnections(platform, 10).connections.empty());
  // A filling call that claims more than the buffer holds is cut to the buffer.
  platform.processes[0].reportedListBytes = 1 << 20;
  EXPECT_TRUE(NetworkConnections(platform, 9).connections.empty());
}

}  // namespace
}  // namespace parentry
