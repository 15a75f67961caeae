// How one whole run scales with the size of the process table: snapshot, linking and output of
// the resolved tree, the timeline and the JSON document, over an in-memory table of N processes,
// each with a TCP and a UDP socket, a fifth of them in one of 50 launch jobs. "peak_rss_MB" is the
// process's peak so far (sizes run from small to large).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "app/driver.h"
#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"

namespace parentry {
namespace {

FakePlatform machineOf(int32_t count) {
  FakePlatform platform;
  platform.recordCalls = false;
  platform.discardOutput = true;
  platform.add({.pid = 1, .ppid = 0, .start = 1000, .path = "/sbin/launchd"});
  // One record of each kind, shared by every process.
  FakeRecord tcp = makeSocketRecord({.localPort = 443,
                                     .remotePort = 5000,
                                     .localAddress = ipv4Field(10, 0, 0, 1),
                                     .remoteAddress = ipv4Field(10, 0, 0, 2),
                                     .state = 4});
  FakeRecord udp = makeSocketRecord({.kind = kSockInfoIn, .localPort = 53});
  uint32_t seed = 12345;
  for (int32_t pid = 2; pid <= count; ++pid) {
    seed = seed * 1103515245 + 12345;
    FakeProcess process{.pid = pid,
                        .ppid = 1 + (seed >> 8) % static_cast<uint32_t>(pid - 1),
                        .start = 1000 + static_cast<uint64_t>(pid),
                        .path = "/usr/libexec/daemon-" + std::to_string(pid % 97),
                        .descriptors = {{.fd = 3, .record = tcp}, {.fd = 4, .record = udp}}};
    if (pid % 5 == 0) {
      process.launchdDump =
          "job = {\n\tpath = /Library/LaunchDaemons/job" + std::to_string(pid % 50) + ".plist\n}\n";
    }
    platform.add(std::move(process));
  }
  return platform;
}

void run(benchmark::State& state, std::vector<std::string> args) {
  FakePlatform platform = machineOf(static_cast<int32_t>(state.range(0)));
  for (auto iteration : state) {
    (void)iteration;
    benchmark::DoNotOptimize(runParentry(args, platform));
    platform.outBytes = 0;
  }
  state.SetComplexityN(state.range(0));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ResolvedTree(benchmark::State& state) { run(state, {"parentry"}); }
BENCHMARK(BM_ResolvedTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Timeline(benchmark::State& state) { run(state, {"parentry", "--timeline"}); }
BENCHMARK(BM_Timeline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Json(benchmark::State& state) { run(state, {"parentry", "--json"}); }
BENCHMARK(BM_Json)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parentry

BENCHMARK_MAIN();
