// The kernel's socket-diagnostics netlink interface: one dump lists the internet sockets of one
// protocol in the network namespace of the netlink socket, far more cheaply than the text
// tables of /proc/net.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/linux/socket_facts.h"

namespace parentry {

/// What one dump asks for.
enum class DiagDump {
  kTcp,         ///< TCP of both families at once (the interface's older request)
  kUdp4,
  kUdp6,
  kUdpLite4,
  kUdpLite6,
};

/// A netlink socket of the socket-diagnostics family in the calling thread's network
/// namespace; -1 on failure.
int openDiagSocket();

/// Runs one dump on `diagFd` and adds what it lists to `into`. False when the kernel refused or
/// the dump broke off (the caller then reads the text tables instead).
bool dumpSockets(int diagFd, DiagDump dump, SocketFacts& into);

/// Adds the sockets of one buffer of dump replies to `into`. Returns false at the end of the
/// dump (NLMSG_DONE) or on an error message (then `*failed` is set); true when more follows.
/// Malformed or truncated messages end the dump as a failure; sockets without an inode (time
/// wait, requests) are skipped.
bool parseDiagReplies(std::string_view bytes, bool tcp, SocketFacts& into, bool* failed);

}  // namespace parentry
