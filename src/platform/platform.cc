#include "platform/platform.h"

namespace parentry {

Platform::~Platform() = default;

}  // namespace parentry
