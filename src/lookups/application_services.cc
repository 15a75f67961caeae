#include "lookups/application_services.h"

#include "platform/platform.h"

namespace parentry {

std::optional<ProcessInformation> infoForPID(Platform& platform, int32_t pid) {
  std::optional<ProcessSerialNumber> psn = platform.processForPid(pid);
  if (!psn) return std::nullopt;
  std::optional<std::optional<int64_t>> parent = platform.parentPsnEntry(*psn);
  if (!parent) return std::nullopt;
  return ProcessInformation{*parent};
}

int32_t getSubmittedPid(Platform& platform, int32_t pid) {
  std::optional<ProcessInformation> info = infoForPID(platform, pid);
  int64_t packed = info && info->parentPSN ? *info->parentPSN : 0;
  // The halves are taken bit for bit: the upper one is not sign-extended.
  auto bits = static_cast<uint64_t>(packed);
  ProcessSerialNumber parent{static_cast<uint32_t>(bits >> 32),
                             static_cast<uint32_t>(bits & 0xFFFFFFFFu)};
  return platform.pidForProcess(parent);
}

}  // namespace parentry
