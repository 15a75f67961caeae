// The answers of a system that has no responsible process, no application-services process
// manager and no launchd: with them, every process hangs under its BSD parent.
#pragma once

#include "platform/platform.h"

namespace parentry {

template <class Base>
class NeutralParentSources : public Base {
 public:
  using Base::Base;

  /// Every process is responsible for itself.
  std::optional<int32_t> responsiblePid(int32_t pid) override { return pid; }
  std::optional<ProcessSerialNumber> processForPid(int32_t) override { return std::nullopt; }
  std::optional<int64_t> parentPsn(const ProcessSerialNumber&) override { return std::nullopt; }
  std::optional<int32_t> pidForProcess(const ProcessSerialNumber&) override {
    return std::nullopt;
  }
  std::optional<std::string> launchdProcessInfo(uint64_t) override { return std::nullopt; }
};

}  // namespace parentry
