#include "platform/linux/systemd/dbus_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>

#include "testing/descriptor_passing.h"

namespace parentry {
namespace {

/// A D-Bus message's fixed header, little-endian unless `big`, that announces `fields` bytes of
/// header fields and `body` bytes of body.
std::string header(uint32_t fields, uint32_t body, bool big = false, char version = 1) {
  std::string bytes = {big ? 'B' : 'l', 1, 0, version};
  auto word = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      int shift = big ? 24 - 8 * i : 8 * i;
      bytes += static_cast<char>((value >> shift) & 0xff);
    }
  };
  word(body);
  word(7);  // serial
  word(fields);
  return bytes;
}

/// The header, followed by all the bytes it announces.
std::string message(uint32_t fields, uint32_t body, bool big = false, char version = 1) {
  return header(fields, body, big, version) + std::string((fields + 7) / 8 * 8 + body, 'x');
}

TEST(DbusRelayTest, TellsAMessagesLengthFromItsHeader) {
  struct Case {
    std::string header;
    std::optional<size_t> length;
  } cases[] = {
      {message(5, 3), 16 + 8 + 3},
      {message(8, 0), 24},
      {message(0, 100, true), 116},
      // The header alone: the message it announces is 8 GiB.
      {header(0xffffffff, 0xffffffff), size_t{16} + 0x100000000 + 0xffffffff},
      {"x" + message(0, 0).substr(1), std::nullopt},  // neither byte order
      {message(0, 0, false, 2), std::nullopt},        // no version 1
      {message(0, 0).substr(0, 15), std::nullopt},    // too short to tell
  };
  for (const Case& c : cases) EXPECT_EQ(dbusMessageLength(c.header), c.length);
}

TEST(DbusRelayTest, PassesTheAuthenticationLinesThenWholeMessagesOfBoundedSize) {
  DbusFramer framer(64);
  std::string first = message(0, 10), second = message(8, 8);
  std::string stream = "DATA\r\nOK 0123\r\n" + first + second;
  // A byte at a time: only whole lines, then whole messages, come out.
  std::string out;
  for (char c : stream) {
    ASSERT_TRUE(framer.take(std::string_view(&c, 1)));
    out += framer.ready();
    framer.ready().clear();
    if (out.size() == 6) {
      EXPECT_EQ(out, "DATA\r\n");
    }
  }
  EXPECT_EQ(out, stream);
  EXPECT_EQ(framer.held(), 0u);

  // A message past the bound is no message to pass on, whole or in part.
  DbusFramer bounded(64);
  EXPECT_TRUE(bounded.take("OK 1\r\n" + message(0, 48)));
  EXPECT_FALSE(bounded.take(message(0, 49).substr(0, 16)));
  EXPECT_FALSE(DbusFramer().take("OK 1\r\n" + message(0, 0, false, 2)));
  // Authentication text without end is cut off too.
  EXPECT_FALSE(DbusFramer().take(std::string(5000, 'A')));
  DbusFramer lines;
  bool taken = true;
  for (int i = 0; i < 1000 && taken; ++i) taken = lines.take("DATA\r\n");
  EXPECT_FALSE(taken);
}

/// A relay between a server end (`server`) and a client end (`client`), each a socket pair.
struct Wired {
  Wired() {
    int peer[2], inner[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, peer), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, inner), 0);
    server = Descriptor(peer[1]);
    client = Descriptor(inner[1]);
    relay = std::make_unique<DbusRelay>(Descriptor(peer[0]), Descriptor(inner[0]), 1024);
  }
  /// What the client can read now, and whether a descriptor came with it.
  std::string read(bool* withDescriptor = nullptr) {
    char data[8192];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part{data, sizeof data};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(client.get(), &header, MSG_DONTWAIT);
    if (withDescriptor != nullptr) *withDescriptor = header.msg_controllen > 0;
    return got > 0 ? std::string(data, static_cast<size_t>(got)) : std::string();
  }
  Descriptor server, client;
  std::unique_ptr<DbusRelay> relay;
};

TEST(DbusRelayTest, RelaysBothWaysAndKeepsWhatAPeerPasses) {
  Wired wired;
  ASSERT_EQ(::write(wired.client.get(), "\0AUTH EXTERNAL\r\n", 16), 16);
  std::string reply = "OK 1\r\n" + message(0, 4);
  // The peer's answer comes with a descriptor of its own.
  int passed[2];
  ASSERT_EQ(::pipe(passed), 0);
  ssize_t sent = sendWithDescriptors(wired.server.get(), reply, std::span(passed, 1));
  ::close(passed[0]);
  // The kernel may refuse descriptors on the relay's socket: then none is kept.
  if (sent < 0) {
    ASSERT_EQ(::send(wired.server.get(), reply.data(), reply.size(), 0),
              static_cast<ssize_t>(reply.size()));
  }

  EXPECT_GT(wired.relay->pump(), 0);
  char from[64] = {};
  EXPECT_EQ(::read(wired.server.get(), from, sizeof from), 16);
  EXPECT_EQ(std::string(from, 16), std::string("\0AUTH EXTERNAL\r\n", 16));
  bool withDescriptor = true;
  EXPECT_EQ(wired.read(&withDescriptor), reply);
  EXPECT_FALSE(withDescriptor);
  EXPECT_EQ(wired.relay->passed(), sent < 0 ? 0u : 1u);
  ::close(passed[1]);
}

TEST(DbusRelayTest, CutsOffAPeerThatSendsTooMuchAndPassesWhatCameBeforeAClose) {
  Wired big;
  std::string huge = "OK 1\r\n" + message(0, 2000);
  ASSERT_GT(::send(big.server.get(), huge.data(), huge.size(), 0), 0);
  EXPECT_EQ(big.relay->pump(), -2);
  EXPECT_EQ(big.read(), "OK 1\r\n");  // the lines before it, no byte of it
  EXPECT_EQ(big.relay->pump(), -1);   // and nothing more after

  Wired closing;
  std::string last = "OK 1\r\n" + message(0, 8);
  ASSERT_EQ(::send(closing.server.get(), last.data(), last.size(), 0),
            static_cast<ssize_t>(last.size()));
  closing.server.reset();
  EXPECT_EQ(closing.relay->pump(), -1);
  EXPECT_EQ(closing.read(), last);
}

}  // namespace
}  // namespace parentry
