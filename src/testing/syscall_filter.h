// For tests on Linux: a system-call filter that makes the calls of the program it is given fail,
// as a host whose limits or policy refuse them would.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

namespace parentry {

/// Installs the seccomp filter `program` in the calling thread, and in what it starts or runs
/// from then on; false where filters cannot be installed.
template <size_t N>
bool installSyscallFilter(sock_filter (&program)[N]) {
  sock_fprog filter{static_cast<unsigned short>(N), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

/// Makes every start of a thread fail in the calling thread and in what it starts or runs from
/// then on: clone with CLONE_THREAD fails with EAGAIN, as at a limit on tasks; clone3 is not
/// there (ENOSYS), so that the C library falls back to clone. Processes are still made. False
/// where filters cannot be installed.
inline bool refuseThreads() {
  constexpr unsigned kArgumentFlags = offsetof(seccomp_data, args);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgumentFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return installSyscallFilter(program);
}

/// Calls `body` on a thread of its own that can start no thread (refuseThreads), and returns when
/// it is done; false, and `body` not called, where no filter can be installed there.
inline bool runWhereNoThreadStarts(const std::function<void()>& body) {
  bool filtered = false;
  std::thread alone([&] {
    filtered = refuseThreads();
    if (filtered) body();
  });
  alone.join();
  return filtered;
}

}  // namespace parentry
