#include "lookups/launchd_info_parser.h"

#include <array>
#include <vector>

namespace parentry {
namespace {

/// Byte length of the line separator at `at` (LF, VT, FF, CR, NEL, LS, PS), or 0.
size_t separatorLength(std::string_view text, size_t at) {
  char c = text[at];
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  std::string_view rest = text.substr(at);
  if (rest.starts_with("\u0085")) return 2;
  if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) return 3;
  return 0;
}

/// Byte length of the blank (tab or a Unicode space separator) that starts `text`, or 0.
size_t leadingBlank(std::string_view text) {
  static constexpr std::array<std::string_view, 17> kBlanks = {
      "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F"};
  for (std::string_view blank : kBlanks) {
    if (text.starts_with(blank)) return blank.size();
  }
  return text.starts_with("\u3000") ? 3 : 0;
}

size_t trailingBlank(std::string_view text) {
  // A blank is at most three bytes; try the longest ending first.
  for (size_t length = 3; length >= 1; --length) {
    if (text.size() >= length && leadingBlank(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

std::string_view trimBlanks(std::string_view line) {
  while (size_t n = leadingBlank(line)) line.remove_prefix(n);
  while (size_t n = trailingBlank(line)) line.remove_suffix(n);
  return line;
}

/// Stores the entry of `line` split at `separator`, which it holds: the line is cut at every
/// occurrence from left to right; the key is the first piece, the value the last.
void storeEntry(LaunchdDictionary& current, std::string_view line, std::string_view separator) {
  size_t first = line.find(separator);
  std::string_view key = line.substr(0, first);
  if (key.empty()) return;
  size_t valueStart = first + separator.size();
  for (size_t next; (next = line.find(separator, valueStart)) != std::string_view::npos;) {
    valueStart = next + separator.size();
  }
  current.entries.insert_or_assign(std::string(key), std::string(line.substr(valueStart)));
}

}  // namespace

LaunchdDictionary parse(const std::optional<std::string_view>& text) {
  LaunchdDictionary root;
  if (!text) return root;
  // The open blocks, innermost last; each belongs to the block that holds it.
  std::vector<LaunchdDictionary*> stack{&root};

  std::string_view all = *text;
  size_t lineNumber = 0;
  size_t start = 0;
  for (size_t at = 0; at <= all.size() && !stack.empty();) {
    size_t separator = at < all.size() ? separatorLength(all, at) : 1;
    if (separator == 0) {
      ++at;
      continue;
    }
    std::string_view line = trimBlanks(all.substr(start, at - start));
    start = at += separator;
    if (lineNumber++ == 0 || line.empty()) continue;

    LaunchdDictionary& current = *stack.back();
    if (line.ends_with('{')) {
      std::string_view key = line.substr(0, line.find('='));
      if (key.empty()) continue;
      auto block = std::make_unique<LaunchdDictionary>();
      LaunchdDictionary* opened = block.get();
      current.entries.insert_or_assign(std::string(key), std::move(block));
      stack.push_back(opened);
    } else if (line == "}") {
      stack.pop_back();
    } else if (line.find(" => ") != std::string_view::npos) {
      storeEntry(current, line, " => ");
    } else if (line.find(" = ") != std::string_view::npos) {
      storeEntry(current, line, " = ");
    } else if (stack.size() > 1) {
      auto count = static_cast<int64_t>(current.entries.size());
      current.entries.insert_or_assign(std::string(line), count);
    }
  }
  return root;
}

}  // namespace parentry
