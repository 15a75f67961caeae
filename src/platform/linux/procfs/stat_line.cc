/*
 * Reads the text of /proc files by cutting pieces off the front of a view that the caller holds.
 * nextField() and nextLine() move that view forward, so the order of calls decides which field is
 * read: parseStatLine() counts its way along one line, parseBootTime() goes line by line. The
 * pieces returned point into the caller's bytes; only the command's name is copied.
 */
#include "platform/linux/procfs/stat_line.h"

#include <limits>

#include "text/decimal.h"

namespace parentry {

std::string_view nextField(std::string_view& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  size_t end = text.find_first_of(" \n");
  std::string_view field = text.substr(0, end);
  // The separator stays in the text, so fields never run into the next line: at "\nc" each further
  // call gives "" and consumes nothing.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

std::string_view nextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

bool StatFields::running() const {
  return state != 'Z' && state != 'X' && state != 'x' && (flags & kTaskExiting) == 0;
}

std::optional<StatFields> parseStatLine(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t open = line.find('(');
  std::string_view rest = line.substr(close + 1);
  // After the name: state (3), ppid (4), pgrp, session, tty, tpgid, flags (9), ...
  // num_threads (20), itrealvalue, starttime (22).
  std::string_view state = nextField(rest);
  std::optional<uint64_t> ppid = parseDecimal(nextField(rest));
  for (int field = 5; field < 9; ++field) nextField(rest);
  std::optional<uint64_t> flags = parseDecimal(nextField(rest));
  for (int field = 10; field < 20; ++field) nextField(rest);
  std::optional<uint64_t> threads = parseDecimal(nextField(rest));
  nextField(rest);
  std::optional<uint64_t> start = parseDecimal(nextField(rest));
  constexpr uint64_t kMost32 = std::numeric_limits<uint32_t>::max();
  // A field missing from a short line reads as "", which is no decimal. The bounds come before the
  // casts below, which would turn 4294967296 into 0.
  if (state.size() != 1 || !ppid || *ppid > kMost32 || !flags || *flags > kMost32 || !threads ||
      !start) {
    return std::nullopt;
  }
  StatFields fields{
      state[0], static_cast<uint32_t>(*ppid), static_cast<uint32_t>(*flags), *threads, *start, {}};
  // Without a "(" before the last ")" the length would wrap round, so the name stays empty.
  if (open < close) fields.name.assign(line.substr(open + 1, close - open - 1));
  return fields;
}

std::optional<uint64_t> parseBootTime(std::string_view procStat) {
  while (!procStat.empty()) {
    std::string_view line = nextLine(procStat);
    if (line.starts_with("btime ")) return parseDecimal(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace parentry
