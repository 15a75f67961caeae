/*
 * Turns mountinfo text into entries, one line at a time. Each call of nextField takes the next
 * field off the front of the line, so the order of the calls is the layout of the line. Numbers
 * and paths are checked on the way, and a field that fails drops its own line while the rest are
 * still read.
 */
#include "platform/linux/procfs/mount_info.h"

#include <limits>
#include <optional>

#include "platform/linux/procfs/stat_line.h"
#include "text/decimal.h"

namespace parentry {
namespace {

/// A path as the kernel escapes it ("\040" for a space), decoded; nothing for a broken escape.
std::optional<std::string> unescaped(std::string_view field) {
  std::string path;
  path.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      path += field[i];
      continue;
    }
    // All three digits must lie inside the field: "/\04" has size 4 and its backslash at 1, so 1 +
    // 3 reaches the end and the path is refused.
    if (i + 3 >= field.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t digit = i + 1; digit <= i + 3; ++digit) {
      if (field[digit] < '0' || field[digit] > '7') return std::nullopt;
      value = value * 8 + static_cast<unsigned>(field[digit] - '0');
    }
    // Three octal digits can reach 511: "\040" gives 4 * 8 + 0 = 32, a space, but "\400" gives
    // 256, which no byte holds.
    if (value > 0xff) return std::nullopt;
    path += static_cast<char>(value);
    // Skips the digits; the loop's own step passes the backslash.
    i += 3;
  }
  return path;
}

std::optional<uint32_t> smallNumber(std::string_view text) {
  std::optional<uint64_t> number = parseDecimal(text);
  // Checked before the cast, which would turn 4294967296 into 0.
  if (!number || *number > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

std::optional<MountEntry> parseLine(std::string_view line) {
  MountEntry mount;
  std::optional<uint64_t> id = parseDecimal(nextField(line));
  nextField(line);  // the parent
  std::string_view device = nextField(line);
  std::optional<std::string> root = unescaped(nextField(line));
  std::optional<std::string> point = unescaped(nextField(line));
  size_t colon = device.find(':');
  // Without a colon this takes the whole field, and the absent minor number then rejects the line.
  std::optional<uint32_t> major = smallNumber(device.substr(0, colon));
  std::optional<uint32_t> minor =
      colon == std::string_view::npos ? std::nullopt : smallNumber(device.substr(colon + 1));
  if (!id || !major || !minor || !root || !point || root->empty() || point->empty()) {
    return std::nullopt;
  }
  // The mount's options, then any number of tags, then "-".
  for (std::string_view field = nextField(line); field != "-"; field = nextField(line)) {
    // A line that runs out gives empty fields, so this also ends the loop when there is no "-".
    if (field.empty()) return std::nullopt;
  }
  std::string_view type = nextField(line);
  nextField(line);  // the source
  std::string_view superOptions = nextField(line);
  if (type.empty()) return std::nullopt;
  mount.id = *id;
  mount.major = *major;
  mount.minor = *minor;
  mount.root = std::move(*root);
  mount.point = std::move(*point);
  mount.type = std::string(type);
  mount.superOptions = std::string(superOptions);
  return mount;
}

}  // namespace

bool MountEntry::hasSuperOption(std::string_view option) const {
  std::string_view rest = superOptions;
  for (;;) {
    // At the last option the comma is npos, and substr then takes all that is left.
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    if (std::optional<MountEntry> mount = parseLine(text.substr(0, end))) {
      mounts.push_back(std::move(*mount));
    }
  }
  return mounts;
}

}  // namespace parentry
