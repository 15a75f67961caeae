// Texts as JSON strings, for the JSON document.
#pragma once

#include <string>
#include <string_view>

namespace parentry {

/// Appends `bytes` as a JSON string, quotes included, that every JSON reader reads back as the
/// text itself: ill-formed UTF-8 becomes U+FFFD (as in decodeUtf8Lossy); `"` and `\` are
/// escaped; the controls become `\b`, `\t`, `\n`, `\f`, `\r` or `\u00hh`; every other code
/// point of isEscapedCodePoint becomes `\uhhhh`, above U+FFFF as its UTF-16 surrogate pair; the
/// rest is copied. So the document holds no character that could drive a terminal, reorder a
/// line or hide, whoever shows it raw.
void appendJsonString(std::string& out, std::string_view bytes);

}  // namespace parentry
