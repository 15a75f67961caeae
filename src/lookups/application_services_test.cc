/*
 * Checks how a pid becomes its parent's pid: the fake platform gives a packed serial number, which
 * is split into two halves and asked back as a pid.
 */
#include "lookups/application_services.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace parentry {
namespace {

TEST(ApplicationServicesTest, TurnsTheParentSerialNumberBackIntoAPid) {
  struct Case {
    const char* name;
    std::optional<int64_t> parentPsn;  // of pid 20
    int32_t expected;
  } cases[] = {
      {"unknown to the process manager", std::nullopt, 0},   {"no ParentPSN entry", 0, 0},
      {"names a live process", packPsn(0, 30), 30},          {"names pid 1", packPsn(0, 1), 1},
      {"names a process that has ended", packPsn(0, 31), 0},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.add({.pid = 1});
    platform.add({.pid = 30});
    platform.add({.pid = 20, .parentPsn = c.parentPsn});
    EXPECT_EQ(getSubmittedPid(platform, 20), c.expected) << c.name;
    // A packed 0 still gives an information record, so this tells a process known without a parent
    // from an unknown one, though both end in pid 0.
    EXPECT_EQ(infoForPID(platform, 20).has_value(), c.parentPsn.has_value()) << c.name;
  }
}

TEST(ApplicationServicesTest, SplitsTheHalvesBitForBit) {
  FakePlatform platform;
  platform.add({.pid = 20, .parentPsn = static_cast<int64_t>(0x80000001'00000005ull)});
  EXPECT_EQ(getSubmittedPid(platform, 20), 0);
  // The upper half 0x80000001 must arrive as 2147483649, unsigned.
  EXPECT_EQ(platform.calls.back(), "pidfor 2147483649 5");
  ProcessSerialNumber psn = unpackPsn(-1);
  EXPECT_EQ(psn.highLongOfPSN, 0xFFFFFFFFu);
  EXPECT_EQ(psn.lowLongOfPSN, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace parentry
