// libFuzzer target: launchd's dump parser never fails, and its result can be walked whole.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lookups/launchd_info_parser.h"

namespace {

size_t countEntries(const parentry::LaunchdDictionary& root) {
  size_t count = 0;
  std::vector<const parentry::LaunchdDictionary*> pending{&root};
  while (!pending.empty()) {
    const parentry::LaunchdDictionary* dictionary = pending.back();
    pending.pop_back();
    for (const auto& [key, value] : dictionary->entries) {
      ++count;
      if (key.empty()) __builtin_trap();  // empty keys are never stored
      if (auto* nested = std::get_if<std::unique_ptr<parentry::LaunchdDictionary>>(&value)) {
        pending.push_back(nested->get());
      }
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (countEntries(parentry::parse(text)) > size) __builtin_trap();  // at most one per line
  return 0;
}
