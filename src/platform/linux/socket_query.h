// The last resort for a socket that no table of the run lists (it belongs to a network namespace
// that no process is in, or it was made during the run): the socket itself is asked.
#pragma once

#include <cstdint>

#include "platform/linux/socket_facts.h"

namespace parentry {

enum class SocketKind {
  kInternet,  ///< an IPv4 or IPv6 socket; the fact is filled
  kOther,     ///< a socket of another family (local, netlink, packet, ...)
  kUnknown,   ///< it cannot be told: the descriptor or process has gone, or no rights
};

/// Asks the socket behind descriptor `fd` of process `pid` (below the /proc root `rootFd`),
/// provided it is still the socket `inode` and `pid` is still the process that started at
/// `startTicks`. A socket that is plainly of another family is told from its name alone; an
/// internet socket is asked through a duplicate of the descriptor (pidfd_getfd).
SocketKind querySocket(int rootFd, int32_t pid, uint64_t startTicks, int32_t fd, uint64_t inode,
                       SocketFact* fact);

}  // namespace parentry
