#include "platform/platform.h"

namespace parentry {

Platform::~Platform() = default;
OutputFile::~OutputFile() = default;

std::optional<ServiceUnit> Platform::serviceUnit(int32_t) { return std::nullopt; }
std::vector<UnitsNotAsked> Platform::serviceUnitsNotAsked() { return {}; }
std::optional<int32_t> Platform::descriptorsSharedWith(int32_t) { return std::nullopt; }
size_t Platform::processesNotRead() { return 0; }

void Platform::snapshotRecorded() {}
void Platform::argumentsOfAllWanted() {}

}  // namespace parentry
