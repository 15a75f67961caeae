// For the Linux backend's tests: the environments they read in, each decided by the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/linux/linux_environment.h"
#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/sockets/kernel_socket_sources.h"

namespace parentry {

/// Reads the tree at `procRoot` as the /proc of a pid namespace other than the test's, on a
/// machine that no service manager runs and whose user database is not the test's to speak
/// for: 100 ticks a second, `threads` readers, the sockets from the kernel's sources below it
/// (which read a fixture tree's tables through each namespace's member). A test changes what
/// it needs.
inline LinuxEnvironment fixtureEnvironment(const std::string& procRoot, unsigned threads = 1) {
  LinuxEnvironment env;
  env.procRoot = Descriptor(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  env.threads = threads;
  env.sockets = std::make_unique<KernelSocketSources>(env.procRoot.get());
  return env;
}

/// Reads the test's own /proc, as the tool reads the machine's, but without the service units
/// (which would walk the control groups and ask the managers where systemd runs).
inline LinuxEnvironment liveEnvironment() {
  LinuxEnvironment env = fixtureEnvironment("/proc", suitableWorkers());
  env.clockTicks = ::sysconf(_SC_CLK_TCK);
  env.ownPidNamespace = isOwnProc(env.procRoot.get());
  env.machineUserNamespace = inMachineUserNamespace(env.procRoot.get());
  return env;
}

}  // namespace parentry
