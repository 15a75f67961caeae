// Runs independent pieces of work on a few threads at once. Every thread but the calling one has
// a descriptor table of its own (unshare(CLONE_FILES)): the workers open and close thousands of
// descriptors, and one shared table makes them queue on its lock. So a descriptor a worker opens
// is valid on that worker only and is closed there, or with the worker's end; descriptors open
// before the worker started are valid on it too. Where no thread can be started (a limit on address
// space or tasks, a filter on clone), the calling thread does the work.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace parentry {

/// The processors this process may run on (its affinity, not merely the machine's count).
unsigned usableProcessors();

/// How many threads should read at once on this machine: three for every two processors this
/// process may run on (rounded up), at most eight, at least one.
unsigned suitableWorkers();

/// Gives the calling thread credentials of its own, the same as it had: every file opened
/// holds a count of its opener's credentials, and threads that share them (as a thread does its
/// maker's) all count on one word (eight threads opening and closing files of /proc took 1.6
/// times as long so, here). Nothing changes where the system refuses.
void takeOwnCredentials();

/// Starts a thread that runs a copy of `body`, as `thread`; false, and nothing started, when no
/// thread can be started.
template <class Body>
bool startThread(std::thread& thread, const Body& body) {
  try {
    thread = std::thread(body);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

/// Starts a thread that runs `body` with a descriptor table of its own (when the system allows
/// one: should unshare fail, the thread shares the process's table) and credentials of its own.
/// False, and nothing started, when no thread can be started.
template <class Body>
bool startWorker(std::vector<std::thread>& threads, Body body) {
  try {
    threads.emplace_back([body] {
      (void)::unshare(CLONE_FILES);
      takeOwnCredentials();
      body();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

/// Calls `work(index, worker)` once for every index below `count`, on up to `workers` threads
/// started for the call (the calling thread is one of them); `worker` numbers the thread from 0,
/// so that each can keep buffers of its own. Returns when all work is done. For work off the
/// thread that owns a WorkerPool.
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

/// Threads that stay for several rounds of work: a round costs each thread a wake-up, where
/// starting and joining one costs 70 microseconds or more on a virtual machine. A thread is
/// started when a round first needs it, with a descriptor table copied from the pool's maker
/// (startWorker), and ends with the pool, which closes what it left open. Used from the thread
/// that made it.
class WorkerPool {
 public:
  /// A pool of up to `workers` threads, the calling thread among them (at least one).
  explicit WorkerPool(unsigned workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// The most threads a round can have.
  unsigned size() const { return size_; }
  /// Calls `work(index, worker)` once for every index below `count`, on up to `most` threads
  /// (the calling thread is one of them); `worker` numbers the thread from 0, below size(), so
  /// that each can keep buffers of its own. Returns when all of the round's work is done.
  /// Where no more threads can be started, the ones there are do the work.
  template <class Work>
  void run(size_t count, Work work, unsigned most = ~0u) {
    auto call = [](void* context, size_t index, unsigned worker) {
      (*static_cast<Work*>(context))(index, worker);
    };
    runRound(count, most, call, &work, nullptr, nullptr);
  }
  /// As run(), but the calling thread (worker 0) first calls `beside()`, while the others start
  /// on the work.
  template <class Work, class Beside>
  void runBeside(size_t count, Work work, unsigned most, Beside beside) {
    auto call = [](void* context, size_t index, unsigned worker) {
      (*static_cast<Work*>(context))(index, worker);
    };
    auto first = [](void* context) { (*static_cast<Beside*>(context))(); };
    runRound(count, most, call, &work, first, &beside);
  }

 private:
  using Call = void (*)(void*, size_t, unsigned);
  using First = void (*)(void*);
  void runRound(size_t count, unsigned most, Call call, void* context, First first,
                void* firstContext);
  /// Does the round's work as thread `worker` until none is left.
  void drain(unsigned worker);
  void serve(unsigned worker);

  unsigned size_;
  std::vector<std::thread> threads_;  // thread i + 1 is worker i + 1
  std::mutex lock_;
  std::condition_variable started_;   // a round began, or the pool ends
  std::condition_variable finished_;  // a helper finished its part of the round
  uint64_t round_ = 0;
  unsigned helpers_ = 0;  // of this round: workers 1 to helpers_
  unsigned finishedHelpers_ = 0;
  bool ending_ = false;
  size_t count_ = 0;
  Call call_ = nullptr;
  void* context_ = nullptr;
  std::atomic<size_t> next_{0};
};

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
