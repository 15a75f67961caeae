#include "platform/linux/procfs/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/procfs/worker_pool.h"
#include "platform/posix/descriptor.h"
#include "testing/fixture_text.h"
#include "testing/syscall_filter.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

/// Makes every openat of the calling thread (only) fail with EMFILE, as in a thread whose
/// descriptor table is full; false where no filter can be installed.
bool refuseOpensOnThisThread() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return installSyscallFilter(program);
}

TEST(ProcessTableTest, WhatThePoolCouldNotReadForWantOfDescriptorsIsReadOnTheCallingThread) {
  // Every thread of the pool but the calling one is out of descriptors: what they take up they
  // cannot read, and the calling thread, which can, reads it after them.
  TempDir dir;
  constexpr int32_t kProcesses = 400;
  for (int32_t pid = 1; pid <= kProcesses; ++pid) {
    dir.write(std::to_string(pid) + "/stat", statLine(pid, "x", 1, 100));
    dir.link(std::to_string(pid) + "/exe", "/bin/" + std::to_string(pid));
  }
  WorkerPool pool(4);
  ASSERT_GT(pool.size(), 1u);
  // One round in which each thread takes one piece and waits for the others, so that every
  // thread of the pool is started and each of the others refuses its opens from now on.
  std::atomic<unsigned> arrived = 0, filtered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pool.run(pool.size(), [&](size_t, unsigned worker) {
    if (worker != 0 && refuseOpensOnThisThread()) ++filtered;
    ++arrived;
    while (arrived < pool.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  if (filtered + 1 < pool.size()) GTEST_SKIP() << "no system-call filter, or no threads, here";

  Descriptor root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ProcessTable table = ProcessTable::read(root.get(), pool, false);
  ASSERT_EQ(table.pids().size(), static_cast<size_t>(kProcesses));
  size_t unread = 0;
  for (size_t i = 0; i < table.pids().size(); ++i) {
    const ProcessFacts& facts = table.factsAt(i);
    bool read =
        !facts.incomplete && facts.stat && facts.exe == "/bin/" + std::to_string(table.pids()[i]);
    unread += read ? 0 : 1;
  }
  EXPECT_EQ(unread, 0u);
}

}  // namespace
}  // namespace parentry
