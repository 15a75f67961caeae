/*
 * Cuts a KERN_PROCARGS2 area into arguments with one position that moves from the path over the
 * padding and then from NUL to NUL.
 */
#include "platform/darwin/process_arguments.h"

#include <cstdint>
#include <cstring>

namespace parentry {

std::optional<std::vector<std::string>> parseProcArgs2(std::string_view area) {
  int32_t argc = 0;
  if (area.size() < sizeof argc) return std::nullopt;
  std::memcpy(&argc, area.data(), sizeof argc);
  size_t pathEnd = area.find('\0', sizeof argc);
  if (argc < 0 || pathEnd == std::string_view::npos) return std::nullopt;
  // This is npos when only NULs remain, which is no smaller than the size, so the loop never
  // starts.
  size_t at = area.find_first_not_of('\0', pathEnd);
  std::vector<std::string> arguments;
  while (at < area.size() && arguments.size() < static_cast<size_t>(argc)) {
    size_t end = area.find('\0', at);
    if (end == std::string_view::npos) end = area.size();
    arguments.emplace_back(area.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

}  // namespace parentry
