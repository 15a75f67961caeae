// For tests on Linux: a system-call filter that makes the calls of the program it is given fail,
// as a host whose limits or policy refuse them would.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>

namespace parentry {

/// Installs the seccomp filter `program` in the calling thread, and in what it starts or runs
/// from then on; false where filters cannot be installed.
template <size_t N>
bool installSyscallFilter(sock_filter (&program)[N]) {
  sock_fprog filter{static_cast<unsigned short>(N), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace parentry
