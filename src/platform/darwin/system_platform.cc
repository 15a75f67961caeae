// The platform of a macOS build: the backend with the dynamic linker as its resolver.
#include "platform/darwin/darwin_platform.h"
#include "platform/darwin/symbol_resolver.h"

namespace parentry {

std::unique_ptr<Platform> makeSystemPlatform() {
  guardStandardDescriptors();
  useMachineTimeZone();
  static DynamicLinker linker;
  return std::make_unique<DarwinPlatform>(linker);
}

}  // namespace parentry
