// UTF-8 handling for texts that come from outside: executable paths, launchd's dump and the
// command line.
#pragma once

#include <string>
#include <string_view>

namespace parentry {

/// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence by U+FFFD; the result
/// is always well-formed UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool isWellFormedUtf8(std::string_view bytes);

/// Appends a well-formed UTF-8 text to `out` so that it cannot drive a terminal, break a line or
/// reorder what is shown:
/// - every C0 control (U+0000–U+001F), DEL and C1 control (U+0080–U+009F) becomes `\xHH`;
/// - the bidirectional controls (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069), the
///   line and paragraph separators (U+2028, U+2029) and the invisible U+200B–U+200D, U+2060 and
///   U+FEFF become `\uHHHH`;
/// - the backslash becomes `\\`, so that an escape can always be told from the text itself.
/// Hex digits are lower case; everything else is unchanged.
void appendEscaped(std::string& out, std::string_view text);

/// The escaped form of a well-formed UTF-8 text (see appendEscaped).
std::string escapeForDisplay(std::string_view text);

/// Any bytes, made fit to show: ill-formed UTF-8 replaced, then escaped.
std::string displayBytes(std::string_view bytes);

}  // namespace parentry
