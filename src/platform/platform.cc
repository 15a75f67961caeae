#include "platform/platform.h"

namespace parentry {

Platform::~Platform() = default;
OutputFile::~OutputFile() = default;

}  // namespace parentry
