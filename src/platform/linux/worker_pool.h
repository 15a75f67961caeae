// Runs independent pieces of work on a few threads at once. Every thread but the calling one has
// a descriptor table of its own (unshare(CLONE_FILES)): the workers open and close thousands of
// descriptors, and one shared table makes them queue on its lock. So a descriptor a worker opens
// is valid on that worker only and is closed there, or with the worker's end; descriptors open
// before the call are valid on every worker. Where no thread can be started (a limit on address
// space or tasks, a filter on clone), the calling thread does the work.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace parentry {

/// How many threads should read at once on this machine: two for each processor this process
/// may run on, at most eight, at least one.
unsigned suitableWorkers();

/// Starts a thread that runs `body` with a descriptor table of its own (when the system allows
/// one: should unshare fail, the thread shares the process's table). False, and nothing
/// started, when no thread can be started.
template <class Body>
bool startWorker(std::vector<std::thread>& threads, Body body) {
  try {
    threads.emplace_back([body] {
      (void)::unshare(CLONE_FILES);
      body();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

/// Calls `work(index, worker)` once for every index below `count`, on up to `workers` threads
/// (the calling thread is one of them); `worker` numbers the thread from 0, so that each can
/// keep buffers of its own. Returns when all work is done.
template <class Work>
void runInParallel(size_t count, unsigned workers, Work work) {
  workers = static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max(workers, 1u)));
  std::atomic<size_t> next{0};
  auto drain = [&](unsigned worker) {
    for (size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      work(index, worker);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned worker = 1; worker < workers; ++worker) {
    if (!startWorker(threads, [&drain, worker] { drain(worker); })) break;
  }
  drain(0);
  for (std::thread& thread : threads) thread.join();
}

/// Splits the indexes below `count` into runs of at most `perThread`, and calls `work(first,
/// end)` for each run on a thread started for it, with a descriptor table of its own that goes
/// with the thread: what the work leaves open is closed as the thread ends, by a task that is
/// ending (which the kernel never makes wait for a lingering socket). Up to `workers` such
/// threads run at once. The runs for which no thread can be started are worked on the calling
/// thread, and what they leave open stays open until the process ends.
template <class Work>
void runOnPassingThreads(size_t count, unsigned workers, size_t perThread, Work work) {
  perThread = std::max<size_t>(perThread, 1);
  workers = std::max(workers, 1u);
  for (size_t round = 0; round < count; round += perThread * workers) {
    std::vector<std::thread> threads;
    size_t end = std::min(count, round + perThread * workers);
    size_t first = round;
    for (; first < end; first += perThread) {
      size_t last = std::min(end, first + perThread);
      if (!startWorker(threads, [&work, first, last] { work(first, last); })) break;
    }
    if (first < end) work(first, end);
    for (std::thread& thread : threads) thread.join();
  }
}

}  // namespace parentry
