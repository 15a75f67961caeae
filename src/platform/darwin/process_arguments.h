// A process's argument vector as the macOS kernel gives it (sysctl KERN_PROCARGS2): the call's
// convention and the layout of its answer, written once in portable code, so that both are
// tested on every system. The macOS backend passes the call in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parentry {

/// The arguments in a KERN_PROCARGS2 area: a 32-bit argc (host order), the executable's path
/// and its NUL, NUL padding, then argc NUL-terminated arguments, then the environment, which is
/// never read. Nothing when the area is shorter than argc, argc is negative or the path has no
/// NUL. When the area ends first, the arguments found (the last one ended by the area). Empty
/// arguments at the start of the vector cannot be told from the padding, and are lost.
std::optional<std::vector<std::string>> parseProcArgs2(std::string_view area);

/// The area, by sysctl's convention: `call(nullptr, &size)` tells the bytes the area needs,
/// `call(buffer, &size)` fills up to `size` bytes and sets it to the bytes written; each returns
/// 0 on success. Nothing when either call fails (the area grew in between, say), or the size is
/// 0 or beyond `limit`; never more bytes than the buffer holds, whatever the call claims.
template <class Call>
std::optional<std::string> fetchProcArgs2(Call call, size_t limit) {
  size_t needed = 0;
  if (call(nullptr, &needed) != 0 || needed == 0 || needed > limit) return std::nullopt;
  std::string area(needed, '\0');
  size_t written = area.size();
  if (call(area.data(), &written) != 0) return std::nullopt;
  area.resize(written < area.size() ? written : area.size());
  return area;
}

}  // namespace parentry
