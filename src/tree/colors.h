// The colours of a line: the escape sequence of each, written before the text it colours, and
// the reset written after it.
#pragma once

#include <string_view>

namespace parentry {

// In each colour code the leading 0 clears earlier attributes before the colour is set.
inline constexpr std::string_view kBlue = "\x1b[0;34m";
inline constexpr std::string_view kYellow = "\x1b[0;33m";
inline constexpr std::string_view kMagenta = "\x1b[0;35m";
inline constexpr std::string_view kCyan = "\x1b[0;36m";
inline constexpr std::string_view kRed = "\x1b[0;31m";
// This ends all colouring, so text after a nested coloured piece loses the outer colour too.
inline constexpr std::string_view kReset = "\x1b[0;0m";

}  // namespace parentry
