// Runs independent pieces of work on a few threads at once. Every thread but the calling one has
// a descriptor table of its own (unshare(CLONE_FILES)): the workers open and close thousands of
// descriptors, and one shared table makes them queue on its lock. So a descriptor a worker opens
// is valid on that worker only and is closed there; descriptors open before the call are valid
// on every worker.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace parentry {

/// How many threads should read at once on this machine: two for each processor this process
/// may run on, at most eight, at least one.
unsigned suitableWorkers();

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
    threads.emplace_back([&drain, worker] {
      // Should it fail, the worker shares the table: slower, never wrong.
      (void)::unshare(CLONE_FILES);
      drain(worker);
    });
  }
  drain(0);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace parentry
