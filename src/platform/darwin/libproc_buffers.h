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

/// The pid list: `call(nullptr, 0)` tells how many pids to make room for, `call(buffer, bytes)`
/// how many it wrote. Failure (0 or less from either call) gives an empty list; never more
/// pids than fit are taken, whatever the call claims.
template <class Call>
std::vector<int32_t> fetchPidList(Call call) {
  int room = call(nullptr, 0);
  if (room <= 0 || room > INT_MAX / 4) return {};
  std::vector<int32_t> pids(static_cast<size_t>(room));
  int written = call(pids.data(), room * 4);
  pids.resize(written <= 0 ? 0 : std::min(static_cast<size_t>(written), pids.size()));
  return pids;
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
