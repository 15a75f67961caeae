// The same questions asked of the in-memory fake and of the Linux backend (over a fixture
// tree), so that the fake cannot drift from what a real backend answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "network/socket_decoders.h"
#include "network/socket_record_builder.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/temp_dir.h"
#include "platform/linux/linux_platform.h"

namespace parentry {
namespace {

// Every environment holds pid 1 and pid 42 (parent 1, started at 1700000002, path
// "/opt/my app/x", descriptor 0 a file and descriptor 3 a TCP socket listening on
// 127.0.0.1:631); pid 77 does not exist.
struct Environment {
  std::shared_ptr<TempDir> dir;  // keeps a fixture tree alive
  std::unique_ptr<Platform> platform;
};

Environment fakeEnvironment() {
  socket_fdinfo listening = makeSocketRecord(
      {.localPort = 631, .localAddress = ipv4Field(127, 0, 0, 1), .state = 1});
  auto platform = std::make_unique<FakePlatform>();
  platform->add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/init"});
  platform->add({.pid = 42, .ppid = 1, .start = 1700000002, .path = "/opt/my app/x",
                 .descriptors = {{.fd = 0, .type = 1}, {.fd = 3, .record = listening}}});
  return {nullptr, std::move(platform)};
}

Environment linuxEnvironment() {
  auto dir = std::make_shared<TempDir>();
  auto link = [&](const std::string& name, const std::string& target) {
    std::filesystem::create_directories((dir->path() / name).parent_path());
    std::filesystem::create_symlink(target, dir->path() / name);
  };
  std::string fields;
  for (int field = 5; field < 22; ++field) fields += " 0";
  dir->write("stat", "btime 1700000000\n");
  dir->write("1/stat", "1 (init) S 0" + fields + " 0" + std::string(60, ' ') + "\n");
  link("1/exe", "/sbin/init");
  dir->write("42/stat", "42 (x) S 1" + fields + " 200 0 0\n");
  link("42/exe", "/opt/my app/x");
  link("42/fd/0", "/opt/data");
  link("42/fd/3", "socket:[5005]");
  link("42/ns/net", "net:[1]");
  dir->write("42/net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
             "timeout inode\n   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 "
             "00000000     0        0 5005 1 0000000000000000 100 0 0 10 0\n");
  auto platform = std::make_unique<LinuxPlatform>(dir->path().string(), 100);
  return {dir, std::move(platform)};
}

class PlatformContractTest : public ::testing::TestWithParam<std::function<Environment()>> {};

TEST_P(PlatformContractTest, ListsPidsWithinTheBuffer) {
  Environment env = GetParam()();
  int32_t room = env.platform->listAllPids(nullptr, 0);
  ASSERT_GE(room, 2);
  std::vector<int32_t> pids(static_cast<size_t>(room) + 1, -1);
  ASSERT_EQ(env.platform->listAllPids(pids.data(), room * 4), 2);
  EXPECT_EQ(env.platform->listAllPids(pids.data(), 7), 1);  // room for one pid only
}

TEST_P(PlatformContractTest, FillsTheBsdRecordOnlyWhole) {
  Environment env = GetParam()();
  proc_bsdinfo record{};
  ASSERT_EQ(env.platform->pidInfo(42, PROC_PIDTBSDINFO, 0, &record, 136), 136);
  EXPECT_EQ(record.pbi_ppid, 1u);
  EXPECT_EQ(record.pbi_start_tvsec, 1700000002u);
  EXPECT_EQ(env.platform->pidInfo(42, PROC_PIDTBSDINFO, 0, &record, 100), 0);
  EXPECT_EQ(env.platform->pidInfo(77, PROC_PIDTBSDINFO, 0, &record, 136), 0);
}

TEST_P(PlatformContractTest, GivesThePathWithItsTerminatorOrNothing) {
  Environment env = GetParam()();
  char path[4096];
  EXPECT_EQ(env.platform->pidPath(42, path, sizeof path), 13);
  EXPECT_STREQ(path, "/opt/my app/x");
  EXPECT_EQ(env.platform->pidPath(42, path, 13), 0);
  EXPECT_EQ(env.platform->pidPath(77, path, sizeof path), 0);
}

TEST_P(PlatformContractTest, ListsDescriptorsAndAnswersSocketQueries) {
  Environment env = GetParam()();
  int32_t room = env.platform->pidInfo(42, PROC_PIDLISTFDS, 0, nullptr, 0);
  ASSERT_GE(room, 16);
  std::vector<proc_fdinfo> entries(static_cast<size_t>(room) / 8);
  ASSERT_EQ(env.platform->pidInfo(42, PROC_PIDLISTFDS, 0, entries.data(), room), 16);
  EXPECT_EQ(entries[0].proc_fd, 0);
  EXPECT_NE(entries[0].proc_fdtype, PROX_FDTYPE_SOCKET);
  EXPECT_EQ(entries[1].proc_fd, 3);
  EXPECT_EQ(entries[1].proc_fdtype, PROX_FDTYPE_SOCKET);
  EXPECT_EQ(env.platform->pidInfo(42, PROC_PIDLISTFDS, 0, entries.data(), 8), 8);
  EXPECT_EQ(env.platform->pidInfo(77, PROC_PIDLISTFDS, 0, nullptr, 0), 0);

  socket_fdinfo record{};
  ASSERT_EQ(env.platform->pidFdInfo(42, 3, PROC_PIDFDSOCKETINFO, &record, 792), 792);
  EXPECT_EQ(getType(record), "TCP");
  EXPECT_EQ(getSocketFamily(record), "IPv4");
  EXPECT_EQ(getIP4SourceAddress(record), "127.0.0.1");
  EXPECT_EQ(getLocalPort(record, "TCP"), 631);
  EXPECT_EQ(getStatus(record), "LISTENING");
  EXPECT_EQ(env.platform->pidFdInfo(42, 3, PROC_PIDFDSOCKETINFO, &record, 791), 0);
  EXPECT_EQ(env.platform->pidFdInfo(42, 0, PROC_PIDFDSOCKETINFO, &record, 792), 0);
  EXPECT_EQ(env.platform->pidFdInfo(77, 3, PROC_PIDFDSOCKETINFO, &record, 792), 0);
}

TEST_P(PlatformContractTest, GivesNeutralParentSourcesWhereTheFacilitiesSayNothing) {
  Environment env = GetParam()();
  EXPECT_EQ(env.platform->responsiblePidForPid(42), 42);
  EXPECT_EQ(env.platform->processForPid(42), std::nullopt);
  EXPECT_EQ(env.platform->pidForProcess(ProcessSerialNumber{0, 0}), 0);
  EXPECT_EQ(env.platform->launchdProcessInfo(42), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, PlatformContractTest,
                         ::testing::Values(fakeEnvironment, linuxEnvironment),
                         [](const auto& param) { return param.index == 0 ? "Fake" : "Linux"; });

}  // namespace
}  // namespace parentry
