// How one whole run scales with the size of the process table: snapshot, linking and drawing of
// the resolved tree over an in-memory table of N processes, each with two sockets, a fifth of
// them in launch jobs.
#include <benchmark/benchmark.h>

#include "app/driver.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/socket_record_builder.h"

namespace parentry {
namespace {

FakePlatform machineOf(int32_t count) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1000, .path = "/sbin/launchd"});
  socket_fdinfo tcp = makeSocketRecord({.localPort = 443, .remotePort = 5000,
                                        .localAddress = ipv4Field(10, 0, 0, 1),
                                        .remoteAddress = ipv4Field(10, 0, 0, 2), .state = 4});
  socket_fdinfo udp = makeSocketRecord({.kind = kSockInfoIn, .localPort = 53});
  uint32_t seed = 12345;
  for (int32_t pid = 2; pid <= count; ++pid) {
    seed = seed * 1103515245 + 12345;
    FakeProcess process{.pid = pid,
                        .ppid = 1 + (seed >> 8) % static_cast<uint32_t>(pid - 1),
                        .start = 1000 + static_cast<uint64_t>(pid),
                        .path = "/usr/libexec/daemon-" + std::to_string(pid % 97),
                        .descriptors = {{.fd = 3, .record = tcp}, {.fd = 4, .record = udp}}};
    if (pid % 5 == 0) {
      process.launchdDump = "job = {\n\tpath = /Library/LaunchDaemons/job" +
                            std::to_string(pid % 50) + ".plist\n}\n";
    }
    platform.add(std::move(process));
  }
  return platform;
}

void BM_ResolvedTree(benchmark::State& state) {
  FakePlatform platform = machineOf(static_cast<int32_t>(state.range(0)));
  std::vector<std::string> args{"parentry"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(runParentry(args, platform));
    platform.calls.clear();
    platform.out.clear();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResolvedTree)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parentry

BENCHMARK_MAIN();
