// The internet sockets of one process, read through the process-information library.
#pragma once

#include <cstdint>
#include <vector>

#include "network/network_connection.h"

namespace parentry {

class Platform;
struct proc_fdinfo;

class NetworkConnections {
 public:
  /// Walks the descriptors of `pid` and keeps one record per IPv4/IPv6 TCP or UDP socket, in
  /// descriptor order. Never fails: a process that cannot be read has no records.
  NetworkConnections(Platform& platform, int32_t pid);

  std::vector<NetworkConnection> connections;

  int32_t pid() const { return pid_; }

 private:
  static constexpr int32_t PROC_PIDLISTFD_SIZE = 8;
  static constexpr int32_t PROC_PIDFDSOCKETINFO_SIZE = 792;

  /// Fills the descriptor list into `buffer` (room for `listSize` bytes) and decodes the
  /// sockets among the entries the filling call reports.
  void buildConnections(std::vector<proc_fdinfo>& buffer, int32_t listSize);

  Platform& platform_;
  int32_t pid_;
};

}  // namespace parentry
