// The same questions asked of every backend that can run here, so that the fake cannot drift
// from what a real backend answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>

#include "network/socket_decoders.h"
#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"
#include "testing/temp_dir.h"
#if defined(__linux__)
#include "platform/linux/linux_platform.h"
#include "testing/fixture_environment.h"
#endif
#if defined(PARENTRY_MACOS_SIMULATION)
#include "platform/darwin/darwin_platform.h"
#include "platform/darwin/macos_simulation.h"
#endif

namespace parentry {
namespace {

// Every environment holds pid 1 and pid 42 (parent 1, user `uid`, started at 1700000002.5,
// path "/opt/my app/x", arguments "x", "-v" and "a b", descriptor 0 a file and descriptor 3 a
// TCP socket listening on 127.0.0.1:631); pid 77 does not exist.
struct Environment {
  // Declared before platform and so destroyed after it, as members go in reverse order: the
  // backend's source outlives the backend.
  std::shared_ptr<void> keep;  // what the backend reads from: a fixture tree, a simulation
  std::unique_ptr<Platform> platform;
  uint32_t uid = 501;  // pid 42's effective user
};

// Holds a function rather than a finished environment, so that nothing is built when the tests are
// registered and each test makes its own.
struct Backend {
  std::string name;
  std::function<Environment()> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the bytes of the struct.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// The fake is handed its records directly, so keep stays null. The parentUniqueId of pid 42 must
// equal the uniqueId of pid 1, which the test of unique ids compares.
Environment fakeEnvironment() {
  socket_fdinfo listening =
      makeSocketRecord({.localPort = 631, .localAddress = ipv4Field(127, 0, 0, 1), .state = 1});
  auto platform = std::make_unique<FakePlatform>();
  platform->add({.pid = 1, .ppid = 0, .start = 1700000000, .uniqueId = 1, .path = "/sbin/init"});
  platform->add(
      {.pid = 42,
       .ppid = 1,
       .uid = 501,
       .start = 1700000002,
       .startMicros = 500'000,
       .uniqueId = 7,
       .parentUniqueId = 1,
       .path = "/opt/my app/x",
       .descriptors = {{.fd = 0, .type = kProxFdTypeVnode}, {.fd = 3, .record = listening}},
       .arguments = std::vector<std::string>{"x", "-v", "a b"}});
  return {nullptr, std::move(platform)};
}

#if defined(__linux__)
Environment linuxEnvironment() {
  // Shared so that it can be handed on as keep: a shared_ptr<void> still destroys the TempDir as
  // its own type.
  auto dir = std::make_shared<TempDir>();
  std::string fields;
  // Fills fields 5 to 21 of a stat line with zeros, so that the next number lands in field 22, the
  // start time in clock ticks since boot. For pid 42 that is 250, which at 100 ticks a second is
  // 2.5 seconds after btime: 1700000002.5.
  for (int field = 5; field < 22; ++field) fields += " 0";
  dir->write("stat", "btime 1700000000\n");
  dir->write("1/stat", "1 (init) S 0" + fields + " 0" + std::string(60, ' ') + "\n");
  dir->link("1/exe", "/sbin/init");
  dir->write("42/stat", "42 (x) S 1" + fields + " 250 0 0\n");
  // The length is given because the text holds NULs, at the first of which a plain C string would
  // end: 2 bytes for x, 3 for -v and 4 for a b, each with its terminator, make 9.
  dir->write("42/cmdline", std::string("x\0-v\0a b\0", 9));
  dir->link("42/exe", "/opt/my app/x");
  dir->link("42/fd/0", "/opt/data");
  // The inode number ties the descriptor to its row in net/tcp below; the two must stay the same
  // for the socket to be found.
  dir->link("42/fd/3", "socket:[5005]");
  dir->link("42/ns/net", "net:[1]");
  // The local address is hexadecimal with its bytes in little-endian order, so 0100007F is
  // 127.0.0.1. The port reads straight: 0277 is 2 * 256 + 7 * 16 + 7 = 631. State 0A is a
  // listening socket.
  dir->write("42/net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
             "timeout inode\n   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 "
             "00000000     0        0 5005 1 0000000000000000 100 0 0 10 0\n");
  // The fixture's pids name no real processes: its sockets are read from its tables, never
  // asked themselves.
  LinuxEnvironment env = fixtureEnvironment(dir->path());
  env.socketsToReadANamespace = 0;
  auto platform = std::make_unique<LinuxPlatform>(std::move(env));
  // A fixture's process runs as whoever owns its directory: the user running the test.
  return {dir, std::move(platform), static_cast<uint32_t>(::geteuid())};
}
#endif

#if defined(PARENTRY_MACOS_SIMULATION)
// Pid 42 gets an environment string beside its arguments, so that the test of the argument vector
// fails if the one runs into the other. The simulation is returned as keep because the platform
// works through its resolver.
Environment macosEnvironment() {
  auto simulation = std::make_shared<MacosSimulation>();
  socket_fdinfo listening =
      makeSocketRecord({.localPort = 631, .localAddress = ipv4Field(127, 0, 0, 1), .state = 1});
  simulation->add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  simulation->add(
      {.pid = 42,
       .ppid = 1,
       .uid = 501,
       .start = 1700000002,
       .startMicros = 500'000,
       .path = "/opt/my app/x",
       .descriptors = {{.fd = 0, .type = kProxFdTypeVnode}, {.fd = 3, .record = listening}},
       .arguments = {"x", "-v", "a b"},
       .environment = {"HOME=/var/root"}});
  auto platform = std::make_unique<DarwinPlatform>(simulation->resolver());
  return {simulation, std::move(platform)};
}
#endif

// The fake is in every build; the others join where their platform headers are included above,
// under the same conditions.
std::vector<Backend> backends() {
  std::vector<Backend> all{{"Fake", fakeEnvironment}};
#if defined(__linux__)
  all.push_back({"Linux", linuxEnvironment});
#endif
#if defined(PARENTRY_MACOS_SIMULATION)
  all.push_back({"SimulatedMacOS", macosEnvironment});
#endif
  return all;
}

// Holds no state: each test calls make() for a fresh environment, so none depends on what another
// did.
class PlatformContractTest : public ::testing::TestWithParam<Backend> {};

TEST_P(PlatformContractTest, ListsEveryPidOnce) {
  // A real system may list pid 0 (the kernel) as well; nothing else.
  Environment env = GetParam().make();
  std::vector<int32_t> pids = env.platform->listAllPids();
  // The order is the system's own, so the pids are sorted before they are compared. Sorting also
  // brings a pid 0 to the front, where one is removed: 42, 0, 1 becomes 0, 1, 42 and then 1, 42. A
  // pid listed twice still fails.
  std::sort(pids.begin(), pids.end());
  if (!pids.empty() && pids.front() == 0) pids.erase(pids.begin());
  EXPECT_EQ(pids, (std::vector<int32_t>{1, 42}));
}

TEST_P(PlatformContractTest, FillsTheBsdRecordOrSaysTheProcessHasGone) {
  Environment env = GetParam().make();
  BsdRecord record = env.platform->bsdInfo(42);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record.isGone());
  EXPECT_EQ(record->pbi_ppid, 1u);
  // The expected user comes from the environment, since a fixture tree on Linux belongs to whoever
  // runs the test and not to user 501.
  EXPECT_EQ(record->pbi_uid, env.uid);
  EXPECT_EQ(record->pbi_start_tvsec, 1700000002u);
  EXPECT_EQ(record->pbi_start_tvusec, 500'000u);
  EXPECT_EQ(record->pbi_flags & kProcFlagSystem, 0u);
  BsdRecord none = env.platform->bsdInfo(77);
  EXPECT_FALSE(none);
  // An empty record alone would also stand for one that could not be read; a pid that names no
  // process has to say so.
  EXPECT_TRUE(none.isGone());
}

TEST_P(PlatformContractTest, GivesUniqueIdsThatNameTheBsdParentOrNothing) {
  // A system that keeps unique ids keeps them for every process; Linux keeps none.
  Environment env = GetParam().make();
  std::optional<proc_uniqidentifierinfo> child = env.platform->uniqueIds(42);
  std::optional<proc_uniqidentifierinfo> parent = env.platform->uniqueIds(1);
  // Both or neither: ids for only one of the two processes would leave the parent link impossible
  // to check.
  EXPECT_EQ(child.has_value(), parent.has_value());
  if (child && parent) {
    EXPECT_EQ(child->p_puniqueid, parent->p_uniqueid);
    EXPECT_NE(child->p_uniqueid, parent->p_uniqueid);
  }
  EXPECT_FALSE(env.platform->uniqueIds(77));
}

TEST_P(PlatformContractTest, GivesThePathOrNothing) {
  Environment env = GetParam().make();
  EXPECT_EQ(env.platform->executablePath(42), "/opt/my app/x");
  EXPECT_EQ(env.platform->executablePath(77), std::nullopt);
}

TEST_P(PlatformContractTest, GivesTheArgumentVectorWithoutTheEnvironmentOrNothing) {
  Environment env = GetParam().make();
  // Compares the whole vector, so an extra or missing argument fails as well, and a b has to stay
  // one argument despite its space. An answer of nothing is unequal too.
  EXPECT_EQ(env.platform->arguments(42), ArgumentText::of({"x", "-v", "a b"}));
  EXPECT_EQ(env.platform->arguments(77), std::nullopt);
}

TEST_P(PlatformContractTest, NamesUsersFromTheUserDatabase) {
  Environment env = GetParam().make();
  EXPECT_EQ(env.platform->userNameOf(0), "root");
  EXPECT_EQ(env.platform->userNameOf(4000000000u), std::nullopt);
}

TEST_P(PlatformContractTest, ListsDescriptorsAndAnswersSocketQueries) {
  Environment env = GetParam().make();
  std::vector<proc_fdinfo> entries = env.platform->descriptors(42);
  // Stops the test here if the size is wrong, because the lines below index both entries. They
  // also rely on the ascending order that descriptors() promises.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].proc_fd, 0);
  // Only says what the file is not, which leaves each backend free to choose its type.
  EXPECT_NE(entries[0].proc_fdtype, kProxFdTypeSocket);
  EXPECT_EQ(entries[1].proc_fd, 3);
  EXPECT_EQ(entries[1].proc_fdtype, kProxFdTypeSocket);
  EXPECT_TRUE(env.platform->descriptors(77).empty());

  std::optional<socket_fdinfo> record = env.platform->socketInfo(42, 3);
  ASSERT_TRUE(record);
  // The record is compared through the decoders, field by field, and not byte for byte, so
  // backends may differ in the fields that are not asked about here.
  EXPECT_EQ(getType(*record), "TCP");
  EXPECT_EQ(getSocketFamily(*record), "IPv4");
  EXPECT_EQ(getIP4SourceAddress(*record), "127.0.0.1");
  EXPECT_EQ(getLocalPort(*record, "TCP"), 631);
  EXPECT_EQ(getStatus(*record), "LISTENING");
  EXPECT_FALSE(env.platform->socketInfo(42, 0));  // not a socket
  EXPECT_FALSE(env.platform->socketInfo(42, 9));  // not open
  EXPECT_FALSE(env.platform->socketInfo(77, 3));
}

TEST_P(PlatformContractTest, GivesNeutralParentSourcesWhereTheFacilitiesSayNothing) {
  Environment env = GetParam().make();
  // The neutral answer here is the pid itself, not nothing: a process with no other one
  // responsible for it answers for itself.
  EXPECT_EQ(env.platform->responsiblePid(42), 42);
  EXPECT_EQ(env.platform->processForPid(42), std::nullopt);
  EXPECT_EQ(env.platform->parentPsn(ProcessSerialNumber{0, 42}), std::nullopt);
  EXPECT_EQ(env.platform->pidForProcess(ProcessSerialNumber{0, 0}), std::nullopt);
  EXPECT_EQ(env.platform->launchdProcessInfo(42), std::nullopt);
  EXPECT_FALSE(env.platform->serviceUnit(42));
}

// The generator's name becomes the end of each test's name, as in
// Backends/PlatformContractTest.GivesThePathOrNothing/Fake. GoogleTest needs these names to be
// unique and made of letters, digits or underscores, so a new backend's name must be too.
INSTANTIATE_TEST_SUITE_P(Backends, PlatformContractTest, ::testing::ValuesIn(backends()),
                         [](const auto& backend) { return backend.param.name; });

}  // namespace
}  // namespace parentry
