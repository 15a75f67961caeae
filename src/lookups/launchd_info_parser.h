// Parser of launchd's human-readable description of one process into nested dictionaries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace parentry {

struct LaunchdDictionary;

/// A text (an entry line), a nested block, or the position of a bare line inside a block.
using LaunchdValue = std::variant<std::string, std::unique_ptr<LaunchdDictionary>, int64_t>;

struct LaunchdDictionary {
  std::unordered_map<std::string, LaunchdValue> entries;
};

/// Parses launchd's dump; never fails. The first line is never read, blocks nest, and keys and
/// values are cut by plain splitting. An absent text gives an empty dictionary.
LaunchdDictionary parse(const std::optional<std::string_view>& text);

}  // namespace parentry
