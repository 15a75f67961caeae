#include "platform/linux/linux_environment.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/procfs/proc_files.h"
#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/sockets/kernel_socket_sources.h"
#include "platform/linux/systemd/sd_bus_unit_files.h"
#include "platform/linux/systemd/unit_snapshot.h"

namespace parentry {
namespace {

// The inode number of the machine's own user namespace, fixed since Linux 3.8
// (PROC_USER_INIT_INO); every other namespace's number is allocated from 0xF0000000 up.
constexpr uint64_t kInitialUserNamespace = 0xEFFFFFFD;

bool isFileSystem(int fd, decltype(statfs::f_type) magic) {
  struct statfs fs {};
  return fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == magic;
}

}  // namespace

bool isOwnProc(int rootFd) {
  char target[32];
  std::optional<std::string_view> self = readLinkInto(rootFd, "self", target, sizeof target);
  return isFileSystem(rootFd, PROC_SUPER_MAGIC) && self && *self == std::to_string(::getpid());
}

bool inMachineUserNamespace(int rootFd) {
  // procfs and nsfs speak for the kernel. And the machine's own user namespace is told by its
  // number, not by comparison with pid 1's, which in a container shares the container's
  // namespace.
  if (!isFileSystem(rootFd, PROC_SUPER_MAGIC)) return false;
  Descriptor user(::openat(rootFd, "self/ns/user", O_RDONLY | O_CLOEXEC));
  struct stat identity {};
  return isFileSystem(user.get(), NSFS_MAGIC) && ::fstat(user.get(), &identity) == 0 &&
         identity.st_ino == kInitialUserNamespace;
}

LinuxEnvironment systemEnvironment(unsigned threads, size_t socketsToReadANamespace) {
  LinuxEnvironment env;
  env.procRoot = Descriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int root = env.procRoot.get();
  env.ownPidNamespace = isOwnProc(root);
  env.machineUserNamespace = inMachineUserNamespace(root);
  // User space counts in ticks of 1/100 s on every architecture Linux runs on.
  long ticks = ::sysconf(_SC_CLK_TCK);
  env.clockTicks = ticks > 0 ? ticks : 100;
  env.threads = threads > 0 ? threads : suitableWorkers();
  env.sockets = std::make_unique<KernelSocketSources>(root);
  env.socketsToReadANamespace = socketsToReadANamespace;
  // Processes have units only where systemd runs the machine, and only a real /proc shows them.
  if (std::shared_ptr<UnitFileSource> files = systemUnitFiles();
      files && isFileSystem(root, PROC_SUPER_MAGIC)) {
    env.startUnits = [files](int procRootFd) {
      return std::make_unique<UnitSnapshot>(procRootFd, files);
    };
  }
  return env;
}

}  // namespace parentry
