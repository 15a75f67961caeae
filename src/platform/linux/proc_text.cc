#include "platform/linux/proc_text.h"

#include <limits>

namespace parentry {
namespace {

/// The next space-separated field of `text`, consumed.
std::string_view nextField(std::string_view& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  size_t end = text.find_first_of(" \n");
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

}  // namespace

std::optional<uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<StatFields> parseStatLine(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // After the name: state (3), ppid (4), ... starttime (22).
  std::string_view state = nextField(rest);
  std::optional<uint64_t> ppid = parseDecimal(nextField(rest));
  for (int field = 5; field < 22; ++field) nextField(rest);
  std::optional<uint64_t> start = parseDecimal(nextField(rest));
  if (state.empty() || !ppid || *ppid > std::numeric_limits<uint32_t>::max() || !start) {
    return std::nullopt;
  }
  return StatFields{static_cast<uint32_t>(*ppid), *start};
}

std::optional<uint64_t> parseBootTime(std::string_view procStat) {
  while (!procStat.empty()) {
    size_t end = procStat.find('\n');
    std::string_view line = procStat.substr(0, end);
    procStat.remove_prefix(end == std::string_view::npos ? procStat.size() : end + 1);
    if (line.starts_with("btime ")) return parseDecimal(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace parentry
