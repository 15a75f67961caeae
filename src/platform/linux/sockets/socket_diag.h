// The kernel's socket-diagnostics netlink interface: one dump lists the internet sockets of one
// protocol in the network namespace of the netlink socket, far more cheaply than the text
// tables of /proc/net.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/linux/sockets/socket_facts.h"
#include "platform/posix/descriptor.h"

namespace parentry {

/// What one dump asks for. Each walks one of the kernel's tables whole, whatever the namespace
/// holds (the established table alone has 262,144 buckets), so TCP is asked in three dumps that
/// can run at once: the listeners of each family, and the rest.
enum class DiagDump {
  kTcpListening4,
  kTcpListening6,
  /// TCP of both families at once (the interface's older request), in every state but
  /// listening and but those whose sockets have no inode (time wait, requests); since Linux
  /// 6.3, the sockets only bound as well (CLOSED).
  kTcpOther,
  kUdp4,
  kUdp6,
  kUdpLite4,
  kUdpLite6,  ///< the last value
};

/// A netlink socket of the socket-diagnostics family in the calling thread's network
/// namespace; -1 on failure.
Descriptor openDiagSocket();

/// Runs one dump on `diagFd` and adds what it lists to `into`. False when the kernel refused or
/// the dump broke off or was interrupted; then nothing is added (the caller reads the text tables
/// instead).
bool dumpSockets(int diagFd, DiagDump dump, SocketFacts& into);

/// What one buffer of dump replies said.
enum class DumpReplies {
  kMore,    ///< sockets, and more buffers follow
  kDone,    ///< the end of the dump (NLMSG_DONE)
  kFailed,  ///< an error reply, an interrupted dump (NLM_F_DUMP_INTR: the kernel's socket lists
            ///< changed while it was listing them, so sockets may be missing), or bytes that are
            ///< no whole message
};

/// Adds the sockets of one buffer of dump replies to `into`; `tcp` says the dump is of TCP (whose
/// replies carry a state). Sockets without an inode (time wait, requests) and of other families
/// are skipped. What was added before a failure stays in `into`.
DumpReplies parseDiagReplies(std::string_view bytes, bool tcp, SocketFacts& into);

}  // namespace parentry
