/*
 * Checks the parsing of dump replies on byte strings built by hand, so no netlink socket is opened
 * and the result does not depend on the machine's sockets. Small builders produce single messages,
 * which the cases join into buffers, cut short or give false lengths. Each buffer goes through
 * parseDiagReplies, and both its verdict and the facts it left behind are compared as text.
 */
#include "platform/linux/sockets/socket_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "testing/fixture_text.h"

namespace parentry {
namespace {

/// One netlink message of `type` and `flags` around `body`, padded to netlink's alignment. The
/// length in its header is the true one unless `length` says otherwise.
std::string message(uint16_t type, uint16_t flags, const std::string& body, uint32_t length = 0) {
  nlmsghdr header{};
  // The length leaves out the padding added below: a 77-byte body gives 93 in the header while the
  // string grows to 96 bytes. As 0 means no override, a false length of 0 cannot be asked for.
  header.nlmsg_len = length != 0 ? length : static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += body;
  bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
  return bytes;
}

/// The reply for one socket: 127.0.0.1 (or ::1) port `local` to port `remote`, in Linux's TCP
/// state `state`.
std::string socketReply(uint32_t inode, uint8_t family, uint8_t state, uint16_t local,
                        uint16_t remote, uint16_t flags = NLM_F_MULTI, size_t extra = 0) {
  inet_diag_msg reply{};
  reply.idiag_family = family;
  reply.idiag_state = state;
  reply.id.idiag_sport = htons(local);
  reply.id.idiag_dport = htons(remote);
  if (family == AF_INET) {
    reply.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  } else {
    reply.id.idiag_src[3] = htonl(1);
  }
  reply.idiag_inode = inode;
  std::string body(reinterpret_cast<const char*>(&reply), sizeof reply);
  body.append(extra, 'x');  // attributes, which are not read
  return message(SOCK_DIAG_BY_FAMILY, flags, body);
}

std::string done(uint16_t flags = NLM_F_MULTI) {
  // The parser returns on the message type before it looks at the body, so these four bytes only
  // give the message a payload.
  return message(NLMSG_DONE, flags, std::string(4, '\0'));
}

/// The kernel's refusal of a dump request: the error, then the request echoed whole.
std::string errorReply() {
  inet_diag_req_v2 request{};
  nlmsgerr error{};
  // The parser fails on NLMSG_ERROR whatever the code is, so the value does not influence the
  // outcome.
  error.error = -EPERM;
  error.msg.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof request));
  error.msg.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  error.msg.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  std::string body(reinterpret_cast<const char*>(&error), sizeof error);
  body.append(reinterpret_cast<const char*>(&request), sizeof request);
  return message(NLMSG_ERROR, 0, body);
}

// Gives the verdict as a word, so that a failed expectation prints something readable.
const char* nameOf(DumpReplies said) {
  switch (said) {
    case DumpReplies::kMore:
      return "more";
    case DumpReplies::kDone:
      return "done";
    case DumpReplies::kFailed:
      return "failed";
  }
  return "?";
}

TEST(SocketDiagTest, ReadsHandMadeReplies) {
  // States are given as Linux's numbers, here 10, and expected as decoded names, here LISTENING,
  // so the cases cover the state conversion as well.
  const std::string listening = socketReply(1001, AF_INET, 10, 631, 0);  // LISTEN
  const std::string established6 = socketReply(1002, AF_INET6, 1, 901, 443);
  const std::string listed1001 = "1001 TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING\n";
  const std::string listed1002 = "1002 TCP IPv6 ::1:901 :::443 ESTABLISHED\n";
  // Failing cases still expect the sockets read before the fault, because parseDiagReplies writes
  // straight into its map; discarding them is left to dumpSockets. The malformed buffers each hit
  // a different check: the truncated reply declares 88 bytes but has 80, the false length 8 is
  // below the 16-byte header, and the 10-byte body cannot hold an inet_diag_msg.
  struct Case {
    const char* what;
    std::string bytes;
    // Handed to the parser as it is. The UDP case sends state 7 with false here, so the fact gets
    // state 0, and the record reads CLOSED.
    bool tcp;
    const char* said;
    std::string sockets;  // inode and decoded record, by inode
  } cases[] = {
      {"one socket, and more to come", listening, true, "more", listed1001},
      {"several sockets and the end in one buffer", listening + established6 + done(), true, "done",
       listed1001 + listed1002},
      {"the end alone", done(), true, "done", ""},
      {"messages padded to netlink's alignment",
       socketReply(1001, AF_INET, 10, 631, 0, NLM_F_MULTI, 5) + established6, true, "more",
       listed1001 + listed1002},
      {"a UDP socket has no state", socketReply(1003, AF_INET, 7, 53, 0), false, "more",
       "1003 UDP IPv4 127.0.0.1:53 0.0.0.0:0 CLOSED\n"},
      {"a socket without an inode (time wait) is skipped",
       socketReply(0, AF_INET, 6, 80, 1234) + listening, true, "more", listed1001},
      {"a socket of another family is skipped", socketReply(1004, AF_UNIX, 1, 0, 0) + listening,
       true, "more", listed1001},
      {"an error reply", errorReply(), true, "failed", ""},
      {"sockets, then an error reply", listening + errorReply(), true, "failed", listed1001},
      {"an interrupted dump",
       listening + socketReply(1002, AF_INET6, 1, 901, 443, NLM_F_MULTI | NLM_F_DUMP_INTR), true,
       "failed", listed1001},
      {"the end of an interrupted dump", listening + done(NLM_F_MULTI | NLM_F_DUMP_INTR), true,
       "failed", listed1001},
      {"a message longer than the buffer (truncated)", listening.substr(0, listening.size() - 8),
       true, "failed", ""},
      {"bytes after the last message that are no whole header", listening + std::string(3, '\0'),
       true, "failed", listed1001},
      {"a length shorter than a header", message(SOCK_DIAG_BY_FAMILY, 0, std::string(72, '\0'), 8),
       true, "failed", ""},
      {"a socket reply too short to hold a socket",
       message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, std::string(10, '\0')), true, "failed", ""},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, so that sockets left by a failing one cannot show up in the next.
    SocketFacts into;
    DumpReplies said = parseDiagReplies(c.bytes, c.tcp, into);
    EXPECT_STREQ(nameOf(said), c.said) << c.what;
    // Sorted by inode, so the text compared below has a fixed order whatever order SocketFacts
    // iterates in.
    std::map<uint64_t, SocketFact> byInode(into.begin(), into.end());
    std::string sockets;
    for (const auto& [inode, fact] : byInode) {
      sockets += std::to_string(inode) + " " + decoded(toRecord(fact)) + "\n";
    }
    EXPECT_EQ(sockets, c.sockets) << c.what;
  }
}

}  // namespace
}  // namespace parentry
