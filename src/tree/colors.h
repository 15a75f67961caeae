// Colour wrappers: the escape character and a colour code, the text, then the reset code.
#pragma once

#include <string>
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

// The codes add bytes but no width on screen: blue("ab") is 7 + 2 + 6 = 15 bytes and shows two
// columns. Measure the text before colouring it.
inline std::string colored(std::string_view code, std::string_view text) {
  std::string out;
  out.reserve(code.size() + text.size() + kReset.size());
  out += code;
  out += text;
  out += kReset;
  return out;
}

inline std::string blue(std::string_view text) { return colored(kBlue, text); }
inline std::string yellow(std::string_view text) { return colored(kYellow, text); }
inline std::string magenta(std::string_view text) { return colored(kMagenta, text); }
inline std::string cyan(std::string_view text) { return colored(kCyan, text); }
inline std::string red(std::string_view text) { return colored(kRed, text); }

}  // namespace parentry
