// UTF-8 handling for texts that come from outside: executable paths and launchd's dump.
#pragma once

#include <string>
#include <string_view>

namespace parentry {

/// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence by U+FFFD; the result
/// is always well-formed UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool isWellFormedUtf8(std::string_view bytes);

/// Makes a well-formed UTF-8 text safe to print: every C0 control (U+0000–U+001F), DEL and C1
/// control (U+0080–U+009F) becomes `\xHH` with two lower-case hex digits; all else is unchanged.
std::string escapeControls(std::string_view text);

}  // namespace parentry
