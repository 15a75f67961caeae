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
      {5, 3, {10, 11, 12}}, {3, 9, {10, 11, 12}},  // claims more than the buffer holds
      {0, 3, {}},                                  // the size query fails
      {-1, 3, {}},          {4, 0, {}},            // the filling call fails
      {4, -1, {}},          {INT32_MAX, 1, {}},    // a room whose byte count cannot be passed
  };
  for (const Case& c : cases) {
    int bytesGiven = -1;
    auto call = [&](void* buffer, int bytes) {
      if (buffer == nullptr) return c.room;
      bytesGiven = bytes;
      auto* pids = static_cast<int32_t*>(buffer);
      for (int i = 0; i < bytes / 4; ++i) pids[i] = 10 + i;
      return c.written;
    };
    EXPECT_EQ(fetchPidList(call), c.expected) << c.room << " " << c.written;
    if (c.room > 0 && c.room < 1000) {
      EXPECT_EQ(bytesGiven, c.room * 4);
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
