// libFuzzer target: the parsers of /proc/PID/stat and /proc/stat take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/procfs/stat_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The name is read past its last ")": a line without one is no stat line.
  if (parentry::parseStatLine(text) && text.find(')') == std::string_view::npos) __builtin_trap();
  (void)parentry::parseBootTime(text);
  return 0;
}
