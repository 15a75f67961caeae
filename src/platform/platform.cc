/*
 * Gives Platform's optional questions their neutral answers (nothing, an empty list or 0) and its
 * two notices empty bodies, so that a backend overrides only what its system can tell.
 */
#include "platform/platform.h"

namespace parentry {

Platform::~Platform() = default;
OutputFile::~OutputFile() = default;

std::optional<ServiceUnit> Platform::serviceUnit(int32_t) { return std::nullopt; }
std::vector<UnitsNotAsked> Platform::serviceUnitsNotAsked() { return {}; }
std::optional<int32_t> Platform::descriptorsSharedWith(int32_t) { return std::nullopt; }
size_t Platform::processesNotRead() { return 0; }
std::vector<socket_fdinfo> Platform::socketsHeldWithoutDescriptor(int32_t) { return {}; }
std::vector<socket_fdinfo> Platform::socketsHeldByNoProcess() { return {}; }

void Platform::snapshotRecorded() {}
void Platform::argumentsOfAllWanted() {}

}  // namespace parentry
