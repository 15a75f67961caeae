// UTF-8 handling for texts that come from outside: executable paths, launchd's dump and the
// command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parentry {

/// One code point read from UTF-8 bytes.
struct DecodedCodePoint {
  uint32_t value;   ///< the code point; U+FFFD for an ill-formed sequence
  size_t length;    ///< the bytes it took: the sequence, or its maximal ill-formed subpart (>= 1)
  bool wellFormed;  ///< false when `value` stands for an ill-formed subpart
};

/// Reads the code point that starts at `at` (which must be less than `bytes.size()`).
DecodedCodePoint decodeCodePointAt(std::string_view bytes, size_t at);

/// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence by U+FFFD; the result
/// is always well-formed UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past
/// U+10FFFF).
bool isWellFormedUtf8(std::string_view bytes);

/// True for the code points that are never shown as they are: those of general category Cc,
/// Cf, Zl or Zp, Bidi_Control and Default_Ignorable_Code_Point, after the Unicode Character
/// Database (the generated table of escape_table.h). They drive a terminal, break or reorder a
/// line, or show as nothing, so that "su\u2064do" would pass for "sudo".
bool isEscapedCodePoint(uint32_t c);

/// Appends `text` to `out` with each code point for which `special` holds written by `escape`
/// instead, and each ill-formed subsequence as U+FFFD: the walk that every escaper shares.
void appendRewritten(std::string& out, std::string_view text, bool (*special)(uint32_t),
                     void (*escape)(std::string& out, uint32_t c));

/// Appends a backslash, `letter` and the `digits` lower-case hex digits of `value`.
void appendHexEscape(std::string& out, char letter, uint32_t value, int digits);

/// Appends a well-formed UTF-8 text to `out` so that it cannot drive a terminal, break a line,
/// reorder what is shown or hide a character:
/// - every C0 control (U+0000–U+001F), DEL and C1 control (U+0080–U+009F) becomes `\xHH`;
/// - every other code point of isEscapedCodePoint becomes `\uHHHH`, or `\UHHHHHHHH` above
///   U+FFFF;
/// - the backslash becomes `\\`, so that an escape can always be told from the text itself and
///   each form reads back as exactly one code point.
/// Hex digits are lower case; everything else is unchanged. (Should an ill-formed subsequence
/// come all the same, it becomes U+FFFD, as in decodeUtf8Lossy, never raw bytes.)
void appendEscaped(std::string& out, std::string_view text);

/// The escaped form of a well-formed UTF-8 text (see appendEscaped).
std::string escapeForDisplay(std::string_view text);

/// Any bytes, made fit to show: ill-formed UTF-8 replaced, then escaped.
std::string displayBytes(std::string_view bytes);

}  // namespace parentry
