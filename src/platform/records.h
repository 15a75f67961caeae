// The records of the process-information library (libproc) that the tool reads, laid out byte
// for byte as the x86-64 library fills them, and the constants that name their values. They are
// the vocabulary of the platform seam: every backend answers in them. Only the fields the tool
// reads are named; the rest is reserved space. The constants are spelled so that they cannot
// collide with the macros of the system's own headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace parentry {

/// `proc_fdtype` of a socket descriptor.
inline constexpr uint32_t kProxFdTypeSocket = 2;
/// `proc_fdtype` the backends give every descriptor that is not a socket (a vnode on macOS).
inline constexpr uint32_t kProxFdTypeVnode = 1;

/// `soi_family` values (macOS numbering).
inline constexpr int32_t kDarwinAfInet = 2;
inline constexpr int32_t kDarwinAfInet6 = 30;
/// `soi_kind` values: an internet socket without TCP state, and a TCP socket.
inline constexpr int32_t kSockInfoIn = 1;
inline constexpr int32_t kSockInfoTcp = 2;

/// `pbi_flags` bit of a system process: one the kernel runs itself, with no executable of its
/// own (macOS's kernel task, Linux's kernel threads).
inline constexpr uint32_t kProcFlagSystem = 1;

/// BSD information of one process, 136 bytes.
struct proc_bsdinfo {
  uint32_t pbi_flags;  ///< kProcFlagSystem, ...
  uint8_t reserved0[12];
  uint32_t pbi_ppid;  ///< BSD parent pid
  uint32_t pbi_uid;   ///< effective user id
  uint8_t reserved1[24];
  char pbi_comm[16];  ///< the command's short name; NUL-terminated only when shorter
  char pbi_name[32];  ///< its longer name, the same way; empty when the system keeps none
  uint8_t reserved2[24];
  uint64_t pbi_start_tvsec;   ///< start time, whole seconds since the epoch
  uint64_t pbi_start_tvusec;  ///< and the microseconds into that second
};
static_assert(sizeof(proc_bsdinfo) == 136);
static_assert(offsetof(proc_bsdinfo, pbi_flags) == 0);
static_assert(offsetof(proc_bsdinfo, pbi_ppid) == 16);
static_assert(offsetof(proc_bsdinfo, pbi_uid) == 20);
static_assert(offsetof(proc_bsdinfo, pbi_comm) == 48);
static_assert(offsetof(proc_bsdinfo, pbi_name) == 64);
static_assert(offsetof(proc_bsdinfo, pbi_start_tvsec) == 120);
static_assert(offsetof(proc_bsdinfo, pbi_start_tvusec) == 128);

/// The kernel's unique ids of a process and of its BSD parent (PROC_PIDUNIQIDENTIFIERINFO).
/// Unlike pids they are never used twice while the system runs. The kernel's record is 56
/// bytes; what follows the two ids has changed meaning between releases (reserved space, then
/// pid versions) and is not read. Room for 64 bytes is offered: the call fills its own size.
struct proc_uniqidentifierinfo {
  uint8_t p_uuid[16];    ///< UUID of the main executable
  uint64_t p_uniqueid;   ///< the process's own unique id
  uint64_t p_puniqueid;  ///< the unique id of its BSD parent, as the kernel keeps it
  uint8_t reserved[32];
};
static_assert(sizeof(proc_uniqidentifierinfo) == 64);
static_assert(offsetof(proc_uniqidentifierinfo, p_uniqueid) == 16);
static_assert(offsetof(proc_uniqidentifierinfo, p_puniqueid) == 24);
/// The bytes of that record that every release fills: up to the end of the parent's id.
inline constexpr size_t kUniqueIdsFilled = offsetof(proc_uniqidentifierinfo, p_puniqueid) + 8;

/// One entry of a process's descriptor list, 8 bytes.
struct proc_fdinfo {
  int32_t proc_fd;       ///< descriptor number
  uint32_t proc_fdtype;  ///< kind; kProxFdTypeSocket is a socket
};
static_assert(sizeof(proc_fdinfo) == 8);
static_assert(offsetof(proc_fdinfo, proc_fdtype) == 4);

/// Socket record of one descriptor, 792 bytes: a 24-byte proc_fileinfo, then socket_info, whose
/// protocol union holds an in_sockinfo or a tcp_sockinfo that begins with one.
struct alignas(8) socket_fdinfo {
  uint8_t reserved0[184];
  int32_t soi_family;  ///< kDarwinAfInet or kDarwinAfInet6 for internet sockets
  uint8_t reserved1[68];
  int32_t soi_kind;  ///< kSockInfoIn or kSockInfoTcp
  uint8_t reserved2[4];
  int32_t insi_fport;  ///< remote port in the low 16 bits, network byte order
  int32_t insi_lport;  ///< local port, same form
  uint8_t reserved3[24];
  uint8_t insi_faddr[16];  ///< remote address; IPv4 in the last 4 bytes
  uint8_t insi_laddr[16];  ///< local address, same form
  uint8_t reserved4[16];
  int32_t tcpsi_state;  ///< TCP state number (BSD numbering); 0 for a kSockInfoIn socket
  uint8_t reserved5[444];
};
static_assert(sizeof(socket_fdinfo) == 792);
static_assert(offsetof(socket_fdinfo, soi_family) == 184);
static_assert(offsetof(socket_fdinfo, soi_kind) == 256);
static_assert(offsetof(socket_fdinfo, insi_fport) == 264);
static_assert(offsetof(socket_fdinfo, insi_lport) == 268);
static_assert(offsetof(socket_fdinfo, insi_faddr) == 296);
static_assert(offsetof(socket_fdinfo, insi_laddr) == 312);
static_assert(offsetof(socket_fdinfo, tcpsi_state) == 344);

/// Stores `port` as the records hold ports: network byte order in the low 16 bits (on this
/// little-endian architecture, the field's first two bytes), the rest zero.
inline void storePort(int32_t& field, uint16_t port) {
  uint8_t bytes[4] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF), 0, 0};
  std::memcpy(&field, bytes, sizeof bytes);
}

/// What the record of one internet socket says, in plain fields.
struct SocketFact {
  int32_t family = 0;                      ///< kDarwinAfInet or kDarwinAfInet6
  int32_t kind = 0;                        ///< kSockInfoIn or kSockInfoTcp
  int32_t state = 0;                       ///< BSD TCP state; 0 for kSockInfoIn
  uint16_t localPort = 0;                  ///< host order
  uint16_t remotePort = 0;                 ///< host order
  std::array<uint8_t, 16> localAddress{};  ///< network order; IPv4 in the last 4 bytes
  std::array<uint8_t, 16> remoteAddress{};
};

/// Fills the fields of `record` (all zero) that the library would fill for `fact`.
inline void fillRecord(const SocketFact& fact, socket_fdinfo& record) {
  record.soi_family = fact.family;
  record.soi_kind = fact.kind;
  record.tcpsi_state = fact.state;
  storePort(record.insi_lport, fact.localPort);
  storePort(record.insi_fport, fact.remotePort);
  std::memcpy(record.insi_laddr, fact.localAddress.data(), 16);
  std::memcpy(record.insi_faddr, fact.remoteAddress.data(), 16);
}

/// The socket record the library would give for `fact`.
inline socket_fdinfo toRecord(const SocketFact& fact) {
  socket_fdinfo record{};
  fillRecord(fact, record);
  return record;
}

/// The application-services process manager's serial number of a process, 8 bytes.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN;
  uint32_t lowLongOfPSN;
};
static_assert(sizeof(ProcessSerialNumber) == 8);
static_assert(offsetof(ProcessSerialNumber, lowLongOfPSN) == 4);

}  // namespace parentry
