// What the snapshot keeps of one process of /proc: its stat line, its user, its executable, its
// descriptor table (which several processes can share), the network namespace its sockets are
// in, and the unit its control group names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/argument_text.h"
#include "platform/linux/procfs/stat_line.h"
#include "platform/service_unit.h"
#include "text/shared_text.h"

namespace parentry {

/// One open descriptor; `socketInode` is 0 for anything but a socket. A socket's inode fits 32
/// bits: the kernel numbers its pseudo-inodes so, and sock_diag reports them so.
struct FdFact {
  int32_t fd = 0;
  uint32_t socketInode = 0;
};

/// The descriptors of one descriptor table, which several processes can share.
struct DescriptorTable {
  std::vector<FdFact> fds;  ///< ascending
  /// The sockets registered as files with the io_uring instances open in it (as their fdinfo
  /// lists them): held, and by no descriptor.
  std::vector<uint32_t> registered;
  /// Whether it holds a socket, as a descriptor or registered.
  bool hasSockets() const;
  /// The inode of the socket open as descriptor `fd`; 0 when `fd` is no socket or not open.
  uint64_t socketInodeOf(int32_t fd) const;
};

/// What the snapshot keeps of one process until it is recorded; every process holds one, so its
/// flags sit side by side and its rarely set texts take a pointer's room.
struct ProcessFacts {
  /// The process had ended by the time it was read (or its pid names another by now).
  bool gone = false;
  /// A read failed for want of descriptors or memory: what is missing may exist.
  bool incomplete = false;
  /// Its descriptors are still to be read (see readDescriptorsOf): its table is large enough to
  /// be worth asking first whether another process shares it.
  bool deferred = false;
  bool unitRead = false;     ///< whether its control group was read
  bool unitSettled = false;  ///< whether the unit source was settled before it was read

  std::optional<StatFields> stat;
  std::optional<uint32_t> uid;     ///< effective user id
  std::optional<std::string> exe;  ///< the executable's path, raw bytes
  /// Its descriptors; null when none could be read.
  std::shared_ptr<const DescriptorTable> descriptors;
  /// The process (listed earlier) whose table it shares, and through which that was read.
  std::optional<int32_t> sharesWith;
  /// The thread the descriptors were read through (the pid itself for the main thread), and
  /// when it started; 0 when no thread ran.
  int32_t thread = 0;
  uint64_t threadStartTicks = 0;
  /// For a process that holds a socket: the target of its ns/net link ("net:[INODE]"), which
  /// names its network namespace; empty when it could not be read. Made and copied on the
  /// thread that reads the process only.
  SharedText networkNamespace;
  /// The service unit its control group names, if read (null otherwise: few processes have one
  /// where no service manager runs, and every process holds this field).
  std::shared_ptr<const ServiceUnit> unit;
  /// Its arguments, when they were read with it (ReadOptions::arguments); null otherwise.
  std::shared_ptr<const ArgumentText> arguments;
  bool hasSockets() const;
  /// The inode of the socket open as descriptor `fd`; 0 when `fd` is no socket or not open.
  uint64_t socketInodeOf(int32_t fd) const;
};

}  // namespace parentry
