// A process's argument vector as the macOS kernel gives it (sysctl KERN_PROCARGS2): the call's
// convention and the layout of its answer, written once in portable code, so that both are
// tested on every system. The macOS backend passes the call in.
#pragma once

#include <cstddef>
#include <memory>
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

/// Room beyond kern.argmax for the area: it holds the executable's path and the system's own
/// strings beside the arguments and the environment that argmax bounds.
inline constexpr size_t kProcArgsSpare = 64 << 10;
/// The most room the area is ever given.
inline constexpr size_t kProcArgsLimit = 64 << 20;

/// The area, by sysctl's convention: `call(buffer, &size)` fills up to `size` bytes and sets it
/// to the bytes written, returning 0 on success. The first buffer has `argmax` bytes and
/// kProcArgsSpare more (where argmax is 0, unknown, kProcArgsSpare alone). A buffer filled to
/// the last byte may hold only the area's end (the kernel copies the last bytes of an area
/// larger than the buffer, as after an exec that grew it): it is asked again with twice the
/// room, up to kProcArgsLimit. Nothing when a call fails or the area never fits; never more
/// bytes than the buffer holds, whatever the call claims.
template <class Call>
std::optional<std::string> fetchProcArgs2(Call call, size_t argmax) {
  size_t room = argmax < kProcArgsLimit - kProcArgsSpare ? argmax + kProcArgsSpare : kProcArgsLimit;
  for (; room <= kProcArgsLimit; room *= 2) {
    // Not zeroed: the kernel touches only the bytes it writes.
    std::unique_ptr<char[]> buffer(new char[room]);
    size_t written = room;
    if (call(buffer.get(), &written) != 0) return std::nullopt;
    if (written < room) return std::string(buffer.get(), written);
  }
  return std::nullopt;
}

}  // namespace parentry
