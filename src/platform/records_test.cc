// The system's <sys/proc_info.h> defines macros with the names of the library's constants; a
// file that sees them before our headers must still compile. They are defined here as that
// header does.
#define PROC_PIDLISTFDS 1
#define PROC_PIDLISTFD_SIZE (sizeof(struct proc_fdinfo))
#define PROC_PIDTBSDINFO 3
#define PROC_PIDTBSDINFO_SIZE (sizeof(struct proc_bsdinfo))
#define PROC_PIDUNIQIDENTIFIERINFO 17
#define PROC_PIDUNIQIDENTIFIERINFO_SIZE (sizeof(struct proc_uniqidentifierinfo))
#define PROC_PIDFDSOCKETINFO 3
#define PROC_PIDFDSOCKETINFO_SIZE (sizeof(struct socket_fdinfo))
#define PROX_FDTYPE_SOCKET 2
#define SOCKINFO_IN 1
#define SOCKINFO_TCP 2

#include <gtest/gtest.h>

#include "network/network_connections.h"
#include "network/socket_decoders.h"
#include "platform/darwin/darwin_declarations.h"
#include "platform/darwin/libproc_buffers.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "snapshot/process_collector.h"

namespace parentry {
namespace {

TEST(RecordsTest, OurConstantsHaveTheLibrarysValues) {
  EXPECT_EQ(kProxFdTypeSocket, uint32_t{PROX_FDTYPE_SOCKET});
  EXPECT_EQ(kSockInfoIn, SOCKINFO_IN);
  EXPECT_EQ(kSockInfoTcp, SOCKINFO_TCP);
}

}  // namespace
}  // namespace parentry
