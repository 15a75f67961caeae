// The process-information library's calling conventions, written once: how big a buffer to
// hand it, and how much of what it claims to have filled to believe. Portable, so that it is
// tested on every system; the macOS backend passes the library calls in.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace parentry {

/// How often the pid list is asked again while it fills the room it was given.
inline constexpr int kPidListTries = 8;

/// The pid list: `call(nullptr, 0)` tells how many pids to make room for, `call(buffer, bytes)`
/// how many it wrote. Failure (0 or less from either call) gives an empty list; never more
/// pids than fit are taken, whatever the call claims. A list that fills its room may have left
/// out the processes that started meanwhile (the library writes the newest first, and drops
/// the oldest, launchd among them): it is asked again, with the room the size query names now
/// and at least twice as much, up to kPidListTries times in all.
template <class Call>
std::vector<int32_t> fetchPidList(Call call) {
  int room = call(nullptr, 0);
  std::vector<int32_t> pids;
  for (int tries = 0; tries < kPidListTries && room > 0 && room <= INT_MAX / 4; ++tries) {
    pids.assign(static_cast<size_t>(room), 0);
    int written = call(pids.data(), room * 4);
    if (written <= 0) return {};
    if (written < room) {
      pids.resize(static_cast<size_t>(written));
      return pids;
    }
    int now = call(nullptr, 0);
    room = room > INT_MAX / 8 ? INT_MAX : std::max(now, room * 2);
  }
  return pids;  // still full after every try: what the last one gave
}

/// A list of fixed-size entries: `call(nullptr, 0)` tells the bytes a full list needs,
/// `call(buffer, bytes)` the bytes it filled. Only whole entries that were filled and fit are
/// taken; failure gives an empty list.
template <class Entry, class Call>
std::vector<Entry> fetchEntryList(Call call) {
  int needed = call(nullptr, 0);
  if (needed <= 0) return {};
  std::vector<Entry> entries(static_cast<size_t>(needed) / sizeof(Entry) + 1);
  int filled = call(entries.data(), static_cast<int>(entries.size() * sizeof(Entry)));
  size_t count = filled <= 0 ? 0 : static_cast<size_t>(filled) / sizeof(Entry);
  entries.resize(std::min(count, entries.size()));
  return entries;
}

/// A record that the call fills: `call(buffer, sizeof(Record))` must answer the bytes it
/// filled, at least `needed` (by default the whole record) and no more than the buffer holds;
/// anything else gives nothing. What the call did not fill stays zero.
template <class Record, class Call>
std::optional<Record> fetchRecord(Call call, size_t needed = sizeof(Record)) {
  Record record{};
  int filled = call(&record, static_cast<int>(sizeof(Record)));
  if (filled <= 0 || static_cast<size_t>(filled) < needed ||
      static_cast<size_t>(filled) > sizeof(Record)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace parentry
