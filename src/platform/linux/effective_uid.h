// Who a Linux process runs as: its effective user id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parentry {

/// The effective user id in the text of /proc/PID/status: the second field of its "Uid:" line
/// (real, effective, saved, file system). Nothing when there is no such line or number.
std::optional<uint32_t> parseEffectiveUid(std::string_view status);

/// The effective user id of the process whose /proc directory is `processFd`, from its status
/// file (read into `buffer`); where that cannot be read, the owner of the directory, which the
/// kernel makes the effective user, except for a process that may not be dumped (a daemon
/// that changed its user, say): then root. Nothing only when neither can be read.
std::optional<uint32_t> readEffectiveUid(int processFd, char* buffer, size_t size);

}  // namespace parentry
