/*
 * Checks the pool from the thread that makes it: each index is worked once, rounds keep to their
 * limits, and the helpers' credentials and descriptors behave as those of separate threads. Which
 * thread takes which index is left to chance, so the tests gather what the work saw, in atomics or
 * under a lock, and compare it after run() has returned. Only then is all of the round's work
 * done.
 */
#include "platform/linux/procfs/worker_pool.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace parentry {
namespace {

TEST(WorkerPoolTest, RunsEveryIndexOnceRoundAfterRoundOnNumberedThreads) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  // A round without work must return too, and a small round after a large one must not see indexes
  // left from it.
  for (size_t count : {0u, 1u, 3u, 1000u, 7u}) {
    auto done = std::make_unique<std::atomic<int>[]>(count + 1);
    std::atomic<unsigned> highest{0};
    pool.run(count, [&](size_t index, unsigned worker) {
      done[index].fetch_add(1);
      unsigned seen = highest.load();
      // Raises the maximum without a lock: a failed exchange loads the current value into `seen`,
      // so the loop ends once another thread has stored a number at least as high.
      while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
      }
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(done[i].load(), 1) << count << " " << i;
    EXPECT_LT(highest.load(), pool.size()) << count;
  }
}

TEST(WorkerPoolTest, TheCallingThreadDoesItsOwnWorkWhileTheOthersStartOnTheRound) {
  WorkerPool pool(3);
  std::atomic<int> done{0};
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id besideOn;
  bool othersWorked = false;
  // The calling thread takes no index until the second function returns, so the 100 pieces can be
  // finished during its wait only by the two helpers. The wait ends after 2000 sleeps of a
  // millisecond, so the test fails rather than hangs when they do not.
  pool.runBeside(
      100,
      [&](size_t, unsigned worker) {
        EXPECT_EQ(worker == 0, std::this_thread::get_id() == caller);
        done.fetch_add(1);
      },
      3,
      [&] {
        besideOn = std::this_thread::get_id();
        // The others take the work meanwhile: the caller waits for them to finish it.
        for (int wait = 0; wait < 2000 && done.load() < 100; ++wait) ::usleep(1000);
        othersWorked = done.load() == 100;
      });
  EXPECT_EQ(besideOn, caller);
  EXPECT_TRUE(othersWorked);
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPoolTest, ItsThreadsKeepTheCapabilitiesOfTheirMaker) {
  auto capabilities = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    EXPECT_EQ(::syscall(SYS_capget, &header, data), 0);
    std::vector<uint32_t> sets;
    for (const auto& word : data)
      sets.insert(sets.end(), {word.effective, word.permitted, word.inheritable});
    return sets;
  };
  std::vector<uint32_t> maker = capabilities();
  WorkerPool pool(3);
  std::mutex lock;
  std::set<std::vector<uint32_t>> seen;
  pool.run(64, [&](size_t, unsigned) {
    std::vector<uint32_t> mine = capabilities();
    std::lock_guard<std::mutex> hold(lock);
    seen.insert(mine);
  });
  // One thread with other capabilities would add a second element to the set.
  EXPECT_EQ(seen, std::set<std::vector<uint32_t>>{maker});
}

TEST(WorkerPoolTest, ARoundTakesNoMoreThreadsThanItsWorkOrItsLimit) {
  WorkerPool pool(4);
  struct Case {
    size_t count;
    unsigned most;
    size_t threads;  // at most
  } cases[] = {{1, ~0u, 1}, {2, ~0u, 2}, {100, 1, 1}, {100, 2, 2}};
  // A round has the least of its count, its limit and the pool's size as threads: 100 pieces with
  // a limit of 2 get two of the four.
  for (const Case& c : cases) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    pool.run(
        c.count,
        [&](size_t, unsigned) {
          std::lock_guard<std::mutex> hold(lock);
          threads.insert(std::this_thread::get_id());
        },
        c.most);
    // Fewer threads are fine, since a quick one may take every index before another wakes.
    EXPECT_LE(threads.size(), c.threads) << c.count << " " << c.most;
    if (c.threads == 1) {
      EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    }
  }
  WorkerPool alone(0);  // at least one: the calling thread
  EXPECT_EQ(alone.size(), 1u);
  std::thread::id ran;
  alone.run(1, [&](size_t, unsigned) { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(WorkerPoolTest, WhatItsThreadsHoldOpenIsTheirsAndClosedAsThePoolEnds) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  auto pool = std::make_unique<WorkerPool>(3);
  // The threads start with the first round that needs them, each with a copy of this thread's
  // table: with the pipe's writing end, which this thread then closes.
  pool->run(100, [](size_t, unsigned) { ::usleep(100); });
  ::close(pipe[1]);
  pollfd reading{pipe[0], POLLIN, 0};
  // A pipe reports no hang-up while any descriptor of its writing end is open, so 0 here means
  // that the helpers' own tables still hold copies.
  EXPECT_EQ(::poll(&reading, 1, 0), 0) << "the pool's threads still hold the writing end";
  // Ending the pool joins its threads, and their descriptor tables go with them.
  pool.reset();
  EXPECT_EQ(::poll(&reading, 1, 1000), 1) << "the writing end closed as the threads ended";
  // Nothing was ever written, so the event can only be the hang-up.
  EXPECT_NE(reading.revents & POLLHUP, 0);
  ::close(pipe[0]);
}

}  // namespace
}  // namespace parentry
