#pragma once

#include <string_view>

namespace parentry {

/// Writes all of `text` to `fd`, retrying after interruptions; false on any error (errno tells).
bool writeAll(int fd, std::string_view text);

}  // namespace parentry
