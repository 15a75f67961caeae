#include "platform/linux/worker_pool.h"

namespace parentry {
namespace {

// Reading /proc is waiting on the kernel: two threads per processor still gain (measured with
// bench/pool_size.sh), and beyond eight nothing more does.
constexpr unsigned kThreadsPerProcessor = 2;
constexpr unsigned kMostThreads = 8;

/// The processors this process may run on (its affinity, not merely the machine's count).
unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned suitableWorkers() {
  return std::clamp(kThreadsPerProcessor * usableProcessors(), 1u, kMostThreads);
}

}  // namespace parentry
