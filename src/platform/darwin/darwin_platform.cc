// The macOS backend: the process-information library (libproc) and POSIX.
#include "platform/darwin/darwin_declarations.h"
#include "platform/posix/posix_platform.h"

namespace parentry {
namespace {

class DarwinPlatform : public PosixPlatform {
 public:
  int32_t listAllPids(int32_t* buffer, int32_t bufferSize) override {
    return proc_listallpids(buffer, bufferSize);
  }
  int32_t pidInfo(int32_t pid, int32_t flavor, uint64_t arg, void* buffer,
                  int32_t bufferSize) override {
    return proc_pidinfo(pid, flavor, arg, buffer, bufferSize);
  }
  int32_t pidPath(int32_t pid, char* buffer, uint32_t bufferSize) override {
    return proc_pidpath(pid, buffer, bufferSize);
  }
  int32_t pidFdInfo(int32_t pid, int32_t fd, int32_t flavor, void* buffer,
                    int32_t bufferSize) override {
    return proc_pidfdinfo(pid, fd, flavor, buffer, bufferSize);
  }
  // The responsible process, the process manager and launchd's request pipe are not queried
  // yet: the neutral answers of PosixPlatform stand.
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<DarwinPlatform>(); }

}  // namespace parentry
