#include "platform/platform.h"

namespace parentry {

Platform::~Platform() = default;
OutputFile::~OutputFile() = default;

std::optional<ServiceUnit> Platform::serviceUnit(int32_t) { return std::nullopt; }

void Platform::snapshotRecorded() {}

}  // namespace parentry
