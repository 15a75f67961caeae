// The answers of a system that has no responsible process, no application-services process
// manager and no launchd, and keeps no unique ids of processes: with them, every process hangs
// under its BSD parent, judged by the start times alone.
#pragma once

#include "platform/platform.h"

namespace parentry {

template <class Base>
class NeutralParentSources : public Base {
 public:
  using Base::Base;

  /// No unique ids: the BSD parent is judged by the start times.
  std::optional<proc_uniqidentifierinfo> uniqueIds(int32_t) override { return std::nullopt; }
  /// Every process is responsible for itself.
  std::optional<int32_t> responsiblePid(int32_t pid) override { return pid; }
  std::optional<ProcessSerialNumber> processForPid(int32_t) override { return std::nullopt; }
  std::optional<int64_t> parentPsn(const ProcessSerialNumber&) override { return std::nullopt; }
  std::optional<int32_t> pidForProcess(const ProcessSerialNumber&) override { return std::nullopt; }
  std::optional<std::string> launchdProcessInfo(uint64_t) override { return std::nullopt; }
};

}  // namespace parentry
