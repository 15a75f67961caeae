/*
 * Exercises WorkerPool through run(), which calls the given function with an index and a worker
 * number and returns once the round is over, so results are read only afterwards. Where a round
 * may use several threads, the callbacks share state through atomics or a mutex. The last test
 * watches a pipe instead, to see when the threads' descriptors close.
 */
#include "platform/linux/worker_pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace parentry {
namespace {

TEST(WorkerPoolTest, RunsEveryIndexOnceRoundAfterRoundOnNumberedThreads) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  for (size_t count : {0u, 1u, 3u, 1000u, 7u}) {
    // The extra slot keeps the array from being empty for a count of 0; make_unique starts the
    // counters at 0.
    auto done = std::make_unique<std::atomic<int>[]>(count + 1);
    std::atomic<unsigned> highest{0};
    pool.run(count, [&](size_t index, unsigned worker) {
      done[index].fetch_add(1);
      unsigned seen = highest.load();
      // Keeps the maximum: a failed exchange reloads seen, so the loop ends once another thread
      // has stored a number at least as high.
      while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
      }
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(done[i].load(), 1) << count << " " << i;
    EXPECT_LT(highest.load(), pool.size()) << count;
  }
}

TEST(WorkerPoolTest, ARoundTakesNoMoreThreadsThanItsWorkOrItsLimit) {
  WorkerPool pool(4);
  // A most of ~0u leaves the count as the bound: 2 indexes may use 2 of the 4 threads, while 100
  // indexes with a most of 2 are held to 2 by the limit.
  struct Case {
    size_t count;
    unsigned most;
    size_t threads;  // at most
  } cases[] = {{1, ~0u, 1}, {2, ~0u, 2}, {100, 1, 1}, {100, 2, 2}};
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
  EXPECT_EQ(::poll(&reading, 1, 0), 0) << "the pool's threads still hold the writing end";
  pool.reset();
  // Nothing was ever written, so only the closing of the last writing end can wake this poll.
  EXPECT_EQ(::poll(&reading, 1, 1000), 1) << "the writing end closed as the threads ended";
  EXPECT_NE(reading.revents & POLLHUP, 0);
  ::close(pipe[0]);
}

}  // namespace
}  // namespace parentry
