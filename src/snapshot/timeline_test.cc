/*
 * Runs the timeline from process table to finished text: a FakePlatform holds the processes, a
 * ProcessCollector makes the records with timestamps on, and timelineOf() renders them. Comparing
 * the whole text checks the collector's order, times and choice of shown path together with the
 * line layout. The last test passes no records and needs no collector.
 */
#include "snapshot/timeline.h"

#include <gtest/gtest.h>

#include "snapshot/process.h"
#include "snapshot/process_collector.h"
#include "testing/fake_platform.h"
#include "text/text_sink.h"

namespace parentry {
namespace {

// Renders into a sink of its own, apart from the one the collector is given, so that the compared
// text is the timeline's alone.
std::string timelineOf(const std::vector<Process>& processes) {
  StringSink sink;
  timelineText(processes, sink);
  return sink.text;
}

TEST(TimelineTest, ListsEveryProcessOldestFirst) {
  // Pids 30 and 20 start in the same second, listed in that order.
  FakePlatform platform;
  platform.add({.pid = 30, .start = 1700000100, .path = "/opt/my   app/run it"});
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.add({.pid = 20, .start = 1700000100, .path = std::nullopt});
  // The escape byte comes out as the four characters \x1b and the backslash is doubled, so that a
  // real backslash can be told from an escape.
  platform.add({.pid = 4, .start = 1700000050, .path = "/tmp/x\x1b[2Jy\\z"});
  StringSink out;
  ProcessCollector pc(platform, out, {.timestamps = true});
  EXPECT_EQ(timelineOf(pc.processes()),
            "2023-11-14 22:13:20   /sbin/launchd   1\n"
            "2023-11-14 22:14:10   /tmp/x\\x1b[2Jy\\\\z   4\n"
            "2023-11-14 22:15:00   /opt/my   app/run it   30\n"
            "2023-11-14 22:15:00   unknown   20");
}

// Brackets need both a missing path and the system flag: pid 5 has a path, which wins over its
// name, and pid 6 lacks the flag.
TEST(TimelineTest, ASystemProcessWithoutAnExecutableShowsItsNameInBrackets) {
  struct Case {
    FakeProcess process;
    std::string shown;
  } cases[] = {
      {{.pid = 2, .path = std::nullopt, .system = true, .name = "kworker/0:1-events"},
       "[kworker/0:1-events]"},
      // The name is the system's, but escaped like a path all the same.
      {{.pid = 3, .path = std::nullopt, .system = true, .name = "evil\x1b[2J\xff"},
       "[evil\\x1b[2J\uFFFD]"},
      // A name that fills the record's field has no terminator.
      {{.pid = 4, .path = std::nullopt, .system = true, .name = std::string(40, 'n')},
       "[" + std::string(32, 'n') + "]"},
      {{.pid = 5, .path = "/sbin/agent", .system = true, .name = "agent"}, "/sbin/agent"},
      {{.pid = 6, .path = std::nullopt, .name = "sh"}, "unknown"},  // no system process
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    // add() returns the stored copy, so the common start time is set there and the case itself
    // stays unchanged.
    platform.add(c.process).start = 1700000000;
    StringSink out;
    ProcessCollector pc(platform, out, {.timestamps = true});
    EXPECT_EQ(timelineOf(pc.processes()),
              "2023-11-14 22:13:20   " + c.shown + "   " + std::to_string(c.process.pid));
  }
}

TEST(TimelineTest, ListsByTheInstantAndShowsTheLocalTimeAcrossTheEndOfDaylightSaving) {
  // At 1700000000 the local offset falls back from +02:00 to +01:00.
  FakePlatform platform;
  // Pid 20 starts 2600 seconds before pid 30 but shows the later clock time: 1699998000 + 7200
  // reads 23:40:00, 1700000600 + 3600 reads 23:23:20. Sorting by the text would swap them.
  platform.utcOffset = [](int64_t t) { return t < 1700000000 ? int64_t{7200} : int64_t{3600}; };
  platform.add({.pid = 1, .ppid = 0, .start = 1699990000, .path = "/sbin/launchd"});
  platform.add({.pid = 30, .start = 1700000600, .path = "/bin/later"});
  platform.add({.pid = 20, .start = 1699998000, .path = "/bin/earlier"});
  StringSink out;
  ProcessCollector pc(platform, out, {.timestamps = true});
  EXPECT_EQ(timelineOf(pc.processes()),
            "2023-11-14 21:26:40   /sbin/launchd   1\n"
            "2023-11-14 23:40:00   /bin/earlier   20\n"
            "2023-11-14 23:23:20   /bin/later   30");
}

TEST(TimelineTest, NoRecordsGiveNoText) { EXPECT_EQ(timelineOf({}), ""); }

}  // namespace
}  // namespace parentry
