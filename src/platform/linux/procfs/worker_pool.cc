#include "platform/linux/procfs/worker_pool.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace parentry {
namespace {

// Reading /proc is waiting on the kernel: more threads than processors still gain, three for
// every two (on two processors, three took 3 to 8 percent less time than four on the
// populations of bench/peers.sh; bench/pool_size.sh compares pools), and beyond eight nothing
// more does.
constexpr unsigned kMostThreads = 8;

}  // namespace

void takeOwnCredentials() {
  // Setting a thread's capabilities to what they are makes new credentials for it alone (the
  // kernel copies them on every change, and capset changes the calling thread only).
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) == 0) (void)::syscall(SYS_capset, &header, data);
}

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

unsigned suitableWorkers() {
  return std::clamp((3 * usableProcessors() + 1) / 2, 1u, kMostThreads);
}

WorkerPool::WorkerPool(unsigned workers) : size_(std::max(workers, 1u)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  started_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::runRound(size_t count, unsigned most, Call call, void* context, First first,
                          void* firstContext) {
  auto wanted =
      static_cast<unsigned>(std::clamp<size_t>(count, 1, std::min(size_, std::max(most, 1u))));
  while (threads_.size() + 1 < wanted) {
    auto worker = static_cast<unsigned>(threads_.size() + 1);
    if (!startWorker(threads_, [this, worker] { serve(worker); })) break;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    count_ = count;
    call_ = call;
    context_ = context;
    next_.store(0, std::memory_order_relaxed);
    helpers_ = std::min(wanted - 1, static_cast<unsigned>(threads_.size()));
    finishedHelpers_ = 0;
    ++round_;
  }
  if (helpers_ > 0) started_.notify_all();
  if (first != nullptr) first(firstContext);
  drain(0);
  std::unique_lock<std::mutex> hold(lock_);
  finished_.wait(hold, [&] { return finishedHelpers_ == helpers_; });
}

void WorkerPool::drain(unsigned worker) {
  for (size_t index; (index = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
    call_(context_, index, worker);
  }
}

void WorkerPool::serve(unsigned worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    started_.wait(hold, [&] { return ending_ || round_ != seen; });
    if (ending_) return;
    seen = round_;
    if (worker > helpers_) continue;
    hold.unlock();
    drain(worker);
    hold.lock();
    if (++finishedHelpers_ == helpers_) finished_.notify_one();
  }
}

}  // namespace parentry
