#include "lookups/application_services.h"

#include "platform/platform.h"

namespace parentry {

std::optional<ProcessInformation> infoForPID(Platform& platform, int32_t pid) {
  std::optional<ProcessSerialNumber> psn = platform.processForPid(pid);
  if (!psn) return std::nullopt;
  return ProcessInformation{platform.parentPsn(*psn)};
}

ProcessSerialNumber unpackPsn(int64_t packed) {
  auto bits = static_cast<uint64_t>(packed);
  return ProcessSerialNumber{static_cast<uint32_t>(bits >> 32),
                             static_cast<uint32_t>(bits & 0xFFFFFFFFu)};
}

int32_t getSubmittedPid(Platform& platform, int32_t pid) {
  std::optional<ProcessInformation> info = infoForPID(platform, pid);
  int64_t packed = info && info->parentPSN ? *info->parentPSN : 0;
  // A record of zeros names no process; the manager is asked all the same, as on the system.
  return platform.pidForProcess(unpackPsn(packed)).value_or(0);
}

}  // namespace parentry
