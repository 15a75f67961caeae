/*
 * Takes the effective user from the status text, and falls back on the directory's owner both when
 * the file cannot be read and when its text does not parse.
 */
#include "platform/linux/effective_uid.h"

#include <sys/stat.h>

#include <limits>

#include "platform/linux/proc_text.h"
#include "platform/linux/process_reader.h"

namespace parentry {

std::optional<uint32_t> parseEffectiveUid(std::string_view status) {
  constexpr std::string_view kBlank = " \t";
  while (!status.empty()) {
    size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    if (!line.starts_with("Uid:")) continue;
    size_t real = line.find_first_not_of(kBlank, 4);
    // Skips the real id, then the blanks after it. For "Uid:\t1000" the inner search gives npos,
    // and a search from npos gives npos again, so the check below catches it.
    size_t effective = line.find_first_not_of(kBlank, line.find_first_of(kBlank, real));
    if (effective == std::string_view::npos) return std::nullopt;
    // For the line's last field the length is npos less the offset, which substr cuts to the rest.
    std::optional<uint64_t> uid = parseDecimal(
        line.substr(effective, line.find_first_of(kBlank, effective) - effective));
    if (!uid || *uid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*uid);
  }
  return std::nullopt;
}

std::optional<uint32_t> readEffectiveUid(int processFd, char* buffer, size_t size) {
  if (std::optional<size_t> length = readSmallFile(processFd, "status", buffer, size)) {
    if (auto uid = parseEffectiveUid(std::string_view(buffer, *length))) return uid;
  }
  struct stat directory {};
  if (::fstat(processFd, &directory) != 0) return std::nullopt;
  return static_cast<uint32_t>(directory.st_uid);
}

}  // namespace parentry
