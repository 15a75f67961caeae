/*
 * Drives fetchPidList, fetchEntryList and fetchRecord with lambdas that play the library call, so
 * their rules can be tried without macOS. A lambda answers the size query when its buffer is null
 * (the record tests have no such query); otherwise it fills the buffer and returns a count that
 * the case decides, true or not. Locals captured by reference carry back what the helper passed
 * in, and are checked once it has returned.
 */
#include "platform/darwin/libproc_buffers.h"

#include <gtest/gtest.h>

#include "platform/records.h"

namespace parentry {
namespace {

TEST(LibprocBuffersTest, TakesThePidsTheCallWroteButNeverMoreThanFit) {
  struct Case {
    int room, written;
    std::vector<int32_t> expected;
  } cases[] = {
      {5, 3, {10, 11, 12}}, {0, 3, {}},          // the size query fails
      {-1, 3, {}},          {4, 0, {}},          // the filling call fails
      {4, -1, {}},          {INT32_MAX, 1, {}},  // a room whose byte count cannot be passed
  };
  for (const Case& c : cases) {
    int bytesGiven = -1;
    auto call = [&](void* buffer, int bytes) {
      if (buffer == nullptr) return c.room;
      bytesGiven = bytes;
      auto* pids = static_cast<int32_t*>(buffer);
      // The whole buffer is filled, not just the claimed part: with room 5 and a claim of 3, the
      // values 13 and 14 lie in it too and must be cut off.
      for (int i = 0; i < bytes / 4; ++i) pids[i] = 10 + i;
      return c.written;
    };
    EXPECT_EQ(fetchPidList(call), c.expected) << c.room << " " << c.written;
    // For INT32_MAX no filling call is made, since four bytes for each pid would overflow an int,
    // and bytesGiven stays -1.
    if (c.room > 0 && c.room < 1000) {
      EXPECT_EQ(bytesGiven, c.room * 4);
    }
  }
}

TEST(LibprocBuffersTest, AListThatFillsItsRoomIsAskedAgainWithMore) {
  // The library's way: the size query names the processes and 20 more; the list holds the
  // newest first, so a full one has left out the oldest.
  struct Case {
    const char* what;
    int processes;              // when the size is first asked
    std::vector<int> starting;  // processes that start before each filling call; -1: as many
                                // as the room holds
    size_t pids;                // taken
    int fills;                  // filling calls made
  } cases[] = {
      {"none start", 5, {0}, 5, 1},
      {"19 start: the list still has room", 5, {19}, 24, 1},
      {"20 start: the list is full, and asked again", 5, {20, 0}, 25, 2},
      {"more keep starting while it is asked", 5, {40, 60, 500, 0}, 605, 4},
      {"it never stops growing: the last full list", 5, std::vector<int>(8, -1), 0, 8},
      {"one claims more than its buffer holds", 5, std::vector<int>(8, 0), 0, 8},
  };
  // The row that ends at 605: room 25 is filled by 45 processes, then max(65, 50) = 65 by 105,
  // then max(125, 130) = 130 by 605; in max(625, 260) = 625 the 605 fit.
  for (const Case& c : cases) {
    int processes = c.processes;
    int fills = 0;
    int lastRoom = 0;
    // The row is picked by the start of its text, so rewording that text changes what the row
    // tests.
    bool lies = std::string(c.what).starts_with("one claims");
    auto call = [&](void* buffer, int bytes) {
      if (buffer == nullptr) return processes + 20;
      lastRoom = bytes / 4;
      int starting = c.starting[static_cast<size_t>(fills++)];
      processes += starting < 0 ? lastRoom : starting;
      int written = std::min(processes, lastRoom);
      auto* pids = static_cast<int32_t*>(buffer);
      for (int i = 0; i < written; ++i) pids[i] = processes - i;  // the newest first
      // The false count is above the room, so each try looks full and the helper goes on to its
      // last one.
      return lies ? lastRoom + 5 : written;
    };
    std::vector<int32_t> pids = fetchPidList(call);
    EXPECT_EQ(fills, c.fills) << c.what;
    size_t expected = c.fills == kPidListTries || lies ? static_cast<size_t>(lastRoom) : c.pids;
    ASSERT_EQ(pids.size(), expected) << c.what;
    if (!lies) {
      // Pids run down from the newest, so the last is 1 when none was left out and higher when the
      // oldest were.
      EXPECT_EQ(pids.back(), processes - static_cast<int>(pids.size()) + 1) << c.what;
    }
  }
}

TEST(LibprocBuffersTest, TakesWholeFilledEntriesOnly) {
  struct Case {
    int needed, filled;
    size_t expected;
  } cases[] = {
      {24, 16, 2}, {24, 20, 2}, {24, 24, 3}, {24, 4000, 4},  // never past the buffer
      {0, 16, 0},  {24, 0, 0},  {24, -1, 0}, {7, 8, 1},
  };
  // Entries are 8 bytes: 24 needed makes 24 / 8 + 1 = 4 slots, so a claim of 4000 bytes, 500
  // entries, is cut to 4.
  for (const Case& c : cases) {
    auto call = [&](void* buffer, int bytes) {
      if (buffer == nullptr) return c.needed;
      auto* entries = static_cast<proc_fdinfo*>(buffer);
      for (int i = 0; i < bytes / 8; ++i) entries[i] = proc_fdinfo{i, kProxFdTypeSocket};
      return c.filled;
    };
    std::vector<proc_fdinfo> entries = fetchEntryList<proc_fdinfo>(call);
    ASSERT_EQ(entries.size(), c.expected) << c.needed << " " << c.filled;
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].proc_fd, static_cast<int>(i));
  }
}

TEST(LibprocBuffersTest, AcceptsARecordOnlyWhenFilledWhole) {
  for (int answer : {136, 135, 137, 0, -1}) {
    int sizeGiven = 0;
    std::optional<proc_bsdinfo> record = fetchRecord<proc_bsdinfo>([&](void* buffer, int size) {
      sizeGiven = size;
      // Written whatever the answer, so that the returned count alone decides whether the record
      // is taken.
      static_cast<proc_bsdinfo*>(buffer)->pbi_ppid = 7;
      return answer;
    });
    EXPECT_EQ(sizeGiven, 136);
    EXPECT_EQ(record.has_value(), answer == 136) << answer;
    if (record) {
      EXPECT_EQ(record->pbi_ppid, 7u);
    }
  }
}

TEST(LibprocBuffersTest, AcceptsARecordFilledAsFarAsNeededAndNoFurtherThanItHolds) {
  // A 64-byte record of which the first 32 are needed.
  for (int answer : {32, 56, 64, 31, 65, 0, -1}) {
    int sizeGiven = 0;
    std::optional<proc_uniqidentifierinfo> record = fetchRecord<proc_uniqidentifierinfo>(
        [&](void* buffer, int size) {
          sizeGiven = size;
          static_cast<proc_uniqidentifierinfo*>(buffer)->p_puniqueid = 9;
          return answer;
        },
        32);
    EXPECT_EQ(sizeGiven, 64);
    EXPECT_EQ(record.has_value(), answer >= 32 && answer <= 64) << answer;
    if (record) {
      EXPECT_EQ(record->p_puniqueid, 9u);
    }
  }
}

}  // namespace
}  // namespace parentry
