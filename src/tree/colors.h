// Colour wrappers: the escape character and a colour code, the text, then the reset code.
#pragma once

#include <string>
#include <string_view>

namespace parentry {

inline std::string colored(std::string_view code, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 14);
  out += '\x1b';
  out += code;
  out += text;
  out += "\x1b[0;0m";
  return out;
}

inline std::string blue(std::string_view text) { return colored("[0;34m", text); }
inline std::string yellow(std::string_view text) { return colored("[0;33m", text); }
inline std::string magenta(std::string_view text) { return colored("[0;35m", text); }
inline std::string cyan(std::string_view text) { return colored("[0;36m", text); }
inline std::string red(std::string_view text) { return colored("[0;31m", text); }

}  // namespace parentry
