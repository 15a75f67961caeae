#include "platform/argument_text.h"

#include <algorithm>
#include <utility>

namespace parentry {
namespace {

/// The length of `text`'s start that ends at a character's boundary: a sequence of UTF-8 that is
/// cut short at the end is left out whole (other bytes are anybody's, and stay).
size_t wholeCharacters(std::string_view text) {
  size_t end = text.size();
  // A sequence is at most 4 bytes long: its lead byte is among the last 4.
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    auto byte = static_cast<unsigned char>(text[end - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? end - back : end;
  }
  return end;
}

}  // namespace

ArgumentText ArgumentText::of(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (text.size() > kArgumentBytes) return bounded(std::move(text), true);
    text.append(word.data(), std::min(word.size(), kArgumentBytes + 1));
    text += '\0';
  }
  return bounded(std::move(text));
}

ArgumentText ArgumentText::bounded(std::string text, bool more) {
  if (!text.empty() && text.back() != '\0') text += '\0';
  ArgumentText arguments;
  arguments.cut = more || text.size() > kArgumentBytes;
  if (text.size() > kArgumentBytes) {
    text.resize(kArgumentBytes);
    if (text.back() != '\0') {  // an argument is cut: what is kept of it ends with a NUL too
      text.resize(wholeCharacters(std::string_view(text).substr(0, kArgumentBytes - 1)));
      text += '\0';
    }
  }
  arguments.text = std::move(text);
  return arguments;
}

std::vector<std::string> ArgumentText::words() const {
  std::vector<std::string> words;
  forEach([&](std::string_view word) { words.emplace_back(word); });
  return words;
}

}  // namespace parentry
