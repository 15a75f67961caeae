// The macOS backend: the process-information library (libproc) and POSIX.
#include <cstring>

#include "platform/darwin/darwin_declarations.h"
#include "platform/darwin/libproc_buffers.h"
#include "platform/neutral_parent_sources.h"
#include "platform/posix/posix_platform.h"

namespace parentry {
namespace {

// The library's flavours, and the path buffer: 4096 bytes is the most proc_pidpath accepts.
constexpr int kListFds = 1;
constexpr int kBsdInfo = 3;
constexpr int kFdSocketInfo = 3;
constexpr uint32_t kMaxPathLen = 4096;

class DarwinPlatform : public NeutralParentSources<PosixPlatform> {
 public:
  std::vector<int32_t> listAllPids() override {
    return fetchPidList([](void* buffer, int size) { return proc_listallpids(buffer, size); });
  }
  std::optional<proc_bsdinfo> bsdInfo(int32_t pid) override {
    return fetchRecord<proc_bsdinfo>(
        [&](void* buffer, int size) { return proc_pidinfo(pid, kBsdInfo, 0, buffer, size); });
  }
  std::optional<std::string> executablePath(int32_t pid) override {
    char buffer[kMaxPathLen] = {};
    if (proc_pidpath(pid, buffer, kMaxPathLen) <= 0) return std::nullopt;
    return std::string(buffer, ::strnlen(buffer, kMaxPathLen));
  }
  std::vector<proc_fdinfo> descriptors(int32_t pid) override {
    return fetchEntryList<proc_fdinfo>(
        [&](void* buffer, int size) { return proc_pidinfo(pid, kListFds, 0, buffer, size); });
  }
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override {
    return fetchRecord<socket_fdinfo>([&](void* buffer, int size) {
      return proc_pidfdinfo(pid, fd, kFdSocketInfo, buffer, size);
    });
  }
  // The responsible process, the process manager and launchd's request pipe are not queried
  // yet: the neutral answers stand.
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() {
  guardStandardDescriptors();
  return std::make_unique<DarwinPlatform>();
}

}  // namespace parentry
