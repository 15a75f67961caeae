// For the Linux backend's tests: the texts of /proc as the kernel writes them (a stat line, a
// line of a socket table), and a socket record read back as one line of text.
#pragma once

#include <cstdint>
#include <string>

#include "network/socket_decoders.h"
#include "platform/records.h"

namespace parentry {

/// A /proc/PID/stat line with the given name, parent, start ticks (field 22), state, task
/// flags (field 9) and count of threads (field 20).
inline std::string statLine(int pid, const std::string& name, int ppid, uint64_t startTicks,
                            char state = 'S', uint32_t flags = 0, uint64_t threads = 1) {
  // Appended piece by piece: GCC 12 warns falsely about `" " + std::to_string(...)` here.
  std::string line = std::to_string(pid);
  line.append(" (").append(name).append(") ").append(1, state).append(" ");
  line.append(std::to_string(ppid));
  for (int field = 5; field < 22; ++field) {
    uint64_t value = field == 9 ? flags : field == 20 ? threads : static_cast<uint64_t>(field) * 3;
    line.append(" ").append(std::to_string(value));
  }
  line.append(" ").append(std::to_string(startTicks));
  for (int field = 23; field <= 52; ++field) line.append(" 0");
  line.append("\n");
  return line;
}

/// The header line of the socket tables of /proc/PID/net.
inline const std::string kTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

/// One line of a socket table: "ADDRESS:PORT" in the kernel's hex, the state in hex, the inode.
inline std::string tableLine(const std::string& local, const std::string& remote,
                             const std::string& state, const std::string& inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

/// ::1 as the kernel's tables print it.
inline const std::string kLoopback6 = "00000000000000000000000001000000";

/// A record's decoded form: "TYPE FAMILY LOCAL:PORT REMOTE:PORT STATE"; "?" for what does not
/// decode.
inline std::string decoded(const socket_fdinfo& record) {
  std::string type(getType(record).value_or("?"));
  std::string family(getSocketFamily(record).value_or("?"));
  bool v4 = family == "IPv4";
  return type + " " + family + " " +
         (v4 ? getIP4SourceAddress(record) : getIP6SourceAddress(record)) + ":" +
         std::to_string(getLocalPort(record, type)) + " " +
         (v4 ? getIP4DestinationAddress(record) : getIP6DestinationAddress(record)) + ":" +
         std::to_string(getRemotePort(record, "TCP")) + " " + std::string(getStatus(record));
}

}  // namespace parentry
