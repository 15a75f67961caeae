/*
 * Gets launchd's dump, checks its encoding, parses it and looks up one key.
 */
#include "lookups/launchd_query.h"

#include "lookups/launchd_info_parser.h"
#include "platform/platform.h"
#include "text/utf8.h"

namespace parentry {

std::optional<std::string> getSubmittedByPlist(Platform& platform, uint64_t pid) {
  std::optional<std::string> dump = platform.launchdProcessInfo(pid);
  if (!dump || !isWellFormedUtf8(*dump)) return std::nullopt;
  LaunchdDictionary root = parse(*dump);
  auto entry = root.entries.find("path");
  if (entry == root.entries.end()) return std::nullopt;
  // A line "path={" stores a block under this same key; get_if then gives null and there is no
  // answer.
  if (const auto* path = std::get_if<std::string>(&entry->second)) return *path;
  return std::nullopt;
}

}  // namespace parentry
