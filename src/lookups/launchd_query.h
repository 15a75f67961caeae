// The launch job that submitted a process, as launchd names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parentry {

class Platform;

/// The text under "path" at the top level of launchd's dump about `pid`; nothing when the query
/// fails, the dump is not well-formed UTF-8, or the top level holds no such text.
std::optional<std::string> getSubmittedByPlist(Platform& platform, uint64_t pid);

}  // namespace parentry
