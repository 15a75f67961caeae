// Our records and constants stand beside the system's own, checked as this file is compiled.
// The macros of <sys/proc_info.h> have the names of the library's constants, and a file that
// sees them before our headers must still compile. On a Mac that header is the system's, and
// our values and layouts are compared with it. Elsewhere there is none: its names are defined
// here instead, as a word that breaks any use of them, so that our headers are compiled beside
// them all the same.
#if defined(__APPLE__)
#include <sys/proc_info.h>
#include <sys/socket.h>
#else
#define PROC_PIDLISTFDS no_such_name
#define PROC_PIDLISTFD_SIZE no_such_name
#define PROC_PIDTBSDINFO no_such_name
#define PROC_PIDTBSDINFO_SIZE no_such_name
#define PROC_PIDFDSOCKETINFO no_such_name
#define PROC_PIDFDSOCKETINFO_SIZE no_such_name
#define PROX_FDTYPE_SOCKET no_such_name
#define PROX_FDTYPE_VNODE no_such_name
#define PROC_FLAG_SYSTEM no_such_name
#define SOCKINFO_IN no_such_name
#define SOCKINFO_TCP no_such_name
#endif

#include <cstddef>

#include "network/network_connections.h"
#include "network/socket_decoders.h"
#include "platform/darwin/darwin_declarations.h"
#include "platform/darwin/libproc_buffers.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "snapshot/process_collector.h"

namespace parentry {
namespace {

#if defined(__APPLE__)
// Checked as the file is compiled: a Mac's build, and the cross builds of one, fail on a
// difference.
static_assert(kProxFdTypeSocket == PROX_FDTYPE_SOCKET);
static_assert(kProxFdTypeVnode == PROX_FDTYPE_VNODE);
static_assert(kProcFlagSystem == PROC_FLAG_SYSTEM);
static_assert(kSockInfoIn == SOCKINFO_IN);
static_assert(kSockInfoTcp == SOCKINFO_TCP);
static_assert(kDarwinAfInet == AF_INET);
static_assert(kDarwinAfInet6 == AF_INET6);

// The system's records are in the global namespace, ours in parentry's.
static_assert(sizeof(proc_bsdinfo) == sizeof(::proc_bsdinfo));
static_assert(offsetof(proc_bsdinfo, pbi_flags) == offsetof(::proc_bsdinfo, pbi_flags));
static_assert(offsetof(proc_bsdinfo, pbi_ppid) == offsetof(::proc_bsdinfo, pbi_ppid));
static_assert(offsetof(proc_bsdinfo, pbi_uid) == offsetof(::proc_bsdinfo, pbi_uid));
static_assert(offsetof(proc_bsdinfo, pbi_comm) == offsetof(::proc_bsdinfo, pbi_comm));
static_assert(offsetof(proc_bsdinfo, pbi_name) == offsetof(::proc_bsdinfo, pbi_name));
static_assert(offsetof(proc_bsdinfo, pbi_start_tvsec) == offsetof(::proc_bsdinfo, pbi_start_tvsec));
static_assert(offsetof(proc_bsdinfo, pbi_start_tvusec) ==
              offsetof(::proc_bsdinfo, pbi_start_tvusec));
static_assert(sizeof(proc_fdinfo) == sizeof(::proc_fdinfo));
static_assert(offsetof(proc_fdinfo, proc_fdtype) == offsetof(::proc_fdinfo, proc_fdtype));
static_assert(sizeof(socket_fdinfo) == sizeof(::socket_fdinfo));
static_assert(offsetof(socket_fdinfo, soi_family) == offsetof(::socket_fdinfo, psi.soi_family));
static_assert(offsetof(socket_fdinfo, soi_kind) == offsetof(::socket_fdinfo, psi.soi_kind));
static_assert(offsetof(socket_fdinfo, insi_fport) ==
              offsetof(::socket_fdinfo, psi.soi_proto.pri_in.insi_fport));
static_assert(offsetof(socket_fdinfo, insi_lport) ==
              offsetof(::socket_fdinfo, psi.soi_proto.pri_in.insi_lport));
static_assert(offsetof(socket_fdinfo, insi_faddr) ==
              offsetof(::socket_fdinfo, psi.soi_proto.pri_in.insi_faddr));
static_assert(offsetof(socket_fdinfo, insi_laddr) ==
              offsetof(::socket_fdinfo, psi.soi_proto.pri_in.insi_laddr));
static_assert(offsetof(socket_fdinfo, tcpsi_state) ==
              offsetof(::socket_fdinfo, psi.soi_proto.pri_tcp.tcpsi_state));
#endif

}  // namespace
}  // namespace parentry
