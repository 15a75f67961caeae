/*
 * Asks the kernel over netlink which internet sockets exist and turns its binary replies into
 * socket facts keyed by inode. dumpSockets builds the request for one DiagDump, sends it, then
 * feeds buffer after buffer to parseDiagReplies until that reports the end or a failure. Facts
 * gather in a local set and reach the caller's only once the end was seen. Replies are not matched
 * to their request by sequence number, so dumps that run at once each need a netlink socket of
 * their own.
 */
#include "platform/linux/sockets/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace parentry {
namespace {

// The kernel fills at most 32 KiB per reply buffer; a larger one wastes nothing but is never
// filled further.
constexpr size_t kReplyBuffer = 64 * 1024;

/// The request message of one dump.
struct Request {
  // Must stay first: netlink expects the payload right behind the header, and the lengths set
  // through NLMSG_LENGTH count on it.
  nlmsghdr header;
  union {
    inet_diag_req tcp;  // TCPDIAG_GETSOCK: both families at once
    inet_diag_req_v2 v2;
  };
};

// Linux's TCP states that the dumps ask for or leave out, as bits of a request's states.
constexpr uint32_t kTcpTimeWait = 1u << 6;
constexpr uint32_t kTcpListen = 1u << 10;
constexpr uint32_t kTcpNewSynRecv = 1u << 12;

Request requestFor(DiagDump dump) {
  Request request;
  // Clears the whole union whichever member is used later, so no stray stack bytes go out as
  // filter fields.
  std::memset(&request, 0, sizeof request);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  if (dump == DiagDump::kTcpOther) {
    // This older request has no protocol field; the message type itself selects TCP.
    request.header.nlmsg_type = TCPDIAG_GETSOCK;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_req));
    request.tcp.idiag_states = ~(kTcpListen | kTcpTimeWait | kTcpNewSynRecv);
    return request;
  }
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_req_v2));
  bool v4 =
      dump == DiagDump::kTcpListening4 || dump == DiagDump::kUdp4 || dump == DiagDump::kUdpLite4;
  request.v2.sdiag_family = v4 ? AF_INET : AF_INET6;
  bool listening = dump == DiagDump::kTcpListening4 || dump == DiagDump::kTcpListening6;
  bool udp = dump == DiagDump::kUdp4 || dump == DiagDump::kUdp6;
  // Whatever is neither a listening nor a plain UDP dump ends up as UDP-Lite: kUdpLite6 gives
  // AF_INET6 with IPPROTO_UDPLITE. A new DiagDump value would land here too unless it is handled
  // above.
  request.v2.sdiag_protocol = listening ? IPPROTO_TCP : udp ? IPPROTO_UDP : IPPROTO_UDPLITE;
  request.v2.idiag_states = listening ? kTcpListen : ~0u;
  return request;
}

bool isTcp(DiagDump dump) {
  return dump == DiagDump::kTcpListening4 || dump == DiagDump::kTcpListening6 ||
         dump == DiagDump::kTcpOther;
}

/// The socket of one reply, or false when it is to be skipped.
bool factOf(const inet_diag_msg& message, bool tcp, uint64_t* inode, SocketFact* fact) {
  *inode = message.idiag_inode;
  // The inode is the key in SocketFacts, so sockets without one would all collapse into a single
  // entry.
  if (*inode == 0) return false;
  bool v4 = message.idiag_family == AF_INET;
  if (!v4 && message.idiag_family != AF_INET6) return false;
  fact->family = v4 ? kDarwinAfInet : kDarwinAfInet6;
  fact->kind = tcp ? kSockInfoTcp : kSockInfoIn;
  fact->state = tcp ? bsdTcpState(message.idiag_state) : 0;
  fact->localPort = ntohs(message.id.idiag_sport);
  fact->remotePort = ntohs(message.id.idiag_dport);
  // The addresses are in network order already; IPv4 sits in the first word.
  size_t offset = v4 ? 12 : 0, length = v4 ? 4 : 16;
  std::memcpy(fact->localAddress.data() + offset, message.id.idiag_src, length);
  std::memcpy(fact->remoteAddress.data() + offset, message.id.idiag_dst, length);
  return true;
}

}  // namespace

Descriptor openDiagSocket() {
  return Descriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

DumpReplies parseDiagReplies(std::string_view bytes, bool tcp, SocketFacts& into) {
  while (!bytes.empty()) {
    nlmsghdr header;
    if (bytes.size() < sizeof header) return DumpReplies::kFailed;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Both bounds matter below: a length under 16 would wrap the subtraction for `body`, and a
    // length of 0 would never advance the loop.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size()) {
      return DumpReplies::kFailed;
    }
    // Tested before NLMSG_DONE because the closing message can carry this flag too; the other
    // order would report an interrupted dump as complete.
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) return DumpReplies::kFailed;
    if (header.nlmsg_type == NLMSG_DONE) return DumpReplies::kDone;
    if (header.nlmsg_type == NLMSG_ERROR) return DumpReplies::kFailed;
    std::string_view body = bytes.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (body.size() < sizeof(inet_diag_msg)) return DumpReplies::kFailed;
    inet_diag_msg message;
    std::memcpy(&message, body.data(), sizeof message);
    uint64_t inode = 0;
    SocketFact fact;
    if (factOf(message, tcp, &inode, &fact)) into.insert_or_assign(inode, fact);
    // Messages start on 4-byte boundaries, so one of length 93 is followed by the next at 96. The
    // last may come without its padding, hence the cap at what is left.
    size_t next = NLMSG_ALIGN(header.nlmsg_len);
    bytes.remove_prefix(next < bytes.size() ? next : bytes.size());
  }
  return DumpReplies::kMore;
}

bool dumpSockets(int diagFd, DiagDump dump, SocketFacts& into) {
  Request request = requestFor(dump);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Sends only the bytes the header declares, as the two union members differ in size.
  iovec part{&request, request.header.nlmsg_len};
  msghdr message{};
  message.msg_name = &kernel;
  message.msg_namelen = sizeof kernel;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  while (::sendmsg(diagFd, &message, 0) < 0) {
    if (errno != EINTR) return false;
  }
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReplyBuffer);
  // A dump that fails midway leaves what it added; the caller replaces it from the tables.
  SocketFacts added;
  for (;;) {
    ssize_t got = ::recv(diagFd, buffer.get(), kReplyBuffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes counts as failure too, since the end of a dump is told by NLMSG_DONE
    // alone.
    if (got <= 0) return false;
    DumpReplies said = parseDiagReplies(std::string_view(buffer.get(), static_cast<size_t>(got)),
                                        isTcp(dump), added);
    if (said == DumpReplies::kFailed) return false;
    if (said == DumpReplies::kDone) break;
  }
  // Reached only after NLMSG_DONE; the early returns above drop `added` and leave `into` as it
  // was.
  into.merge(added);
  return true;
}

}  // namespace parentry
