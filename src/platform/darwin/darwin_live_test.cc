// The macOS backend against the live system, through the real calls: only on a Mac. Elsewhere
// the backend's calls are answered by the simulated macOS, and these tests are skipped.
#include <gtest/gtest.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <malloc/malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <variant>

#include "lookups/application_services.h"
#include "lookups/launchd_info_parser.h"
#include "lookups/launchd_query.h"
#include "network/network_connections.h"
#include "network/socket_decoders.h"
#include "platform/darwin/darwin_platform.h"
#include "platform/darwin/symbol_resolver.h"
#include "snapshot/process_collector.h"
#include "text/text_sink.h"
#include "text/utf8.h"
#endif

namespace parentry {
namespace {

#if defined(__APPLE__)

class DarwinLiveTest : public ::testing::Test {
 protected:
  int32_t self() const { return static_cast<int32_t>(::getpid()); }

  DynamicLinker linker_;
  DarwinPlatform platform_{linker_};
};

/// `path` with every link resolved, or "" when it cannot be.
std::string resolved(const char* path) {
  char buffer[PATH_MAX];
  return ::realpath(path, buffer) != nullptr ? std::string(buffer) : std::string();
}

/// The test program's own file, as the dynamic linker loaded it.
std::string ownExecutable() {
  char path[PATH_MAX];
  uint32_t size = sizeof path;
  return _NSGetExecutablePath(path, &size) == 0 ? resolved(path) : std::string();
}

/// A TCP socket listening on 127.0.0.1, on a port the system chose; closed at the end.
class ListeningSocket {
 public:
  ListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const uint8_t loopback[4] = {127, 0, 0, 1};  // network order, as the field holds it
    std::memcpy(&address.sin_addr, loopback, sizeof loopback);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, generic, sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, generic, &length) != 0) {
      return;
    }
    uint8_t port[2];
    std::memcpy(port, &address.sin_port, sizeof port);
    port_ = static_cast<uint16_t>((port[0] << 8) | port[1]);
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }  ///< 0 when the socket could not be set up

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST_F(DarwinLiveTest, ListsItsOwnPidAndLaunchd) {
  std::vector<int32_t> pids = platform_.listAllPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), self()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), 1), pids.end());
}

TEST_F(DarwinLiveTest, GivesItsOwnPathAndBsdParent) {
  std::optional<std::string> path = platform_.executablePath(self());
  ASSERT_TRUE(path);
  EXPECT_EQ(resolved(path->c_str()), ownExecutable());
  BsdRecord record = platform_.bsdInfo(self());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, static_cast<uint32_t>(::getppid()));
  EXPECT_GT(record->pbi_start_tvsec, 0u);
  EXPECT_LE(record->pbi_start_tvsec, static_cast<uint64_t>(std::time(nullptr)));
  EXPECT_LT(record->pbi_start_tvusec, 1'000'000u);
}

TEST_F(DarwinLiveTest, ItsUniqueIdsNameItsParent) {
  std::optional<proc_uniqidentifierinfo> own = platform_.uniqueIds(self());
  std::optional<proc_uniqidentifierinfo> parent = platform_.uniqueIds(::getppid());
  ASSERT_TRUE(own && parent);
  EXPECT_EQ(own->p_puniqueid, parent->p_uniqueid);
  EXPECT_GT(own->p_uniqueid, parent->p_uniqueid) << "counted up as processes start";
  EXPECT_FALSE(platform_.uniqueIds(-1));
}

TEST_F(DarwinLiveTest, FindsATcpSocketItListensOnWithItsPortAndState) {
  ListeningSocket listening;
  ASSERT_NE(listening.port(), 0) << "no socket could listen on 127.0.0.1: " << std::strerror(errno);

  std::vector<proc_fdinfo> descriptors = platform_.descriptors(self());
  auto entry = std::find_if(descriptors.begin(), descriptors.end(),
                            [&](const proc_fdinfo& fd) { return fd.proc_fd == listening.fd(); });
  ASSERT_NE(entry, descriptors.end());
  EXPECT_EQ(entry->proc_fdtype, kProxFdTypeSocket);
  std::optional<socket_fdinfo> record = platform_.socketInfo(self(), listening.fd());
  ASSERT_TRUE(record);
  EXPECT_EQ(getSocketFamily(*record), "IPv4");
  EXPECT_EQ(getType(*record), "TCP");
  EXPECT_EQ(getIP4SourceAddress(*record), "127.0.0.1");
  EXPECT_EQ(getLocalPort(*record, "TCP"), listening.port());
  EXPECT_EQ(getStatus(*record), "LISTENING");

  // And as the collector sees it.
  std::vector<NetworkConnection> connections = networkConnections(platform_, self());
  auto found =
      std::find_if(connections.begin(), connections.end(), [&](const NetworkConnection& c) {
        return c.type == "TCP" && c.sourcePort == listening.port();
      });
  ASSERT_NE(found, connections.end());
  EXPECT_EQ(found->family, "IPv4");
  EXPECT_EQ(found->source, "127.0.0.1");
  EXPECT_EQ(found->status, "LISTENING");
}

TEST_F(DarwinLiveTest, TheResponsibleProcessOfItselfAnswersOrFallsBackToItself) {
  std::optional<int32_t> responsible = platform_.responsiblePid(self());
  if (responsible) {
    EXPECT_GT(*responsible, 0);
    EXPECT_TRUE(::kill(*responsible, 0) == 0 || errno == EPERM)
        << *responsible << " names no live process";
  }

  StringSink lines;
  ProcessCollector collector(platform_, lines);  // a snapshot of the whole machine
  lines.text.clear();
  int64_t answer = collector.getResponsiblePid(self());
  if (responsible) {
    EXPECT_EQ(answer, *responsible);
    EXPECT_EQ(lines.text, "");
  } else {
    EXPECT_EQ(answer, self());
    EXPECT_EQ(lines.text, "Error getting responsible pid for process " + std::to_string(self()) +
                              ". Setting to responsible pid to itself\n");
  }
  // The snapshot holds this process, under its BSD parent's pid as read above.
  auto record = std::find_if(collector.processes().begin(), collector.processes().end(),
                             [&](const Process& process) { return process.pid == self(); });
  ASSERT_NE(record, collector.processes().end());
  EXPECT_EQ(record->ppid, ::getppid());
}

TEST_F(DarwinLiveTest, LaunchdsDumpOfItselfParsesOrFailsCleanly) {
  // launchd may refuse a process that is not root; then there is no answer, and that is all.
  std::optional<std::string> dump = platform_.launchdProcessInfo(static_cast<uint64_t>(self()));
  std::optional<std::string> plist = getSubmittedByPlist(platform_, static_cast<uint64_t>(self()));
  if (!dump) {
    EXPECT_EQ(plist, std::nullopt);
    return;
  }
  EXPECT_LE(dump->size(), 0x100000u);
  if (!isWellFormedUtf8(*dump)) {
    EXPECT_EQ(plist, std::nullopt);
    return;
  }
  LaunchdDictionary root = parse(*dump);
  auto path = root.entries.find("path");
  if (path == root.entries.end() || !std::holds_alternative<std::string>(path->second)) {
    EXPECT_EQ(plist, std::nullopt);
  } else {
    EXPECT_EQ(plist, std::get<std::string>(path->second));
  }
}

/// What the process holds: bytes in use on the heap (XPC and CoreFoundation objects live
/// there), its physical footprint and its mapped size (reply regions would show there).
struct Holdings {
  uint64_t heap = 0;
  uint64_t footprint = 0;
  uint64_t mapped = 0;
};

std::optional<Holdings> holdings() {
  malloc_statistics_t heap{};
  malloc_zone_statistics(nullptr, &heap);
  task_vm_info_data_t vm{};
  auto count = static_cast<mach_msg_type_number_t>(sizeof vm / sizeof(natural_t));
  if (task_info(mach_task_self(), TASK_VM_INFO, reinterpret_cast<task_info_t>(&vm), &count) != 0) {
    return std::nullopt;
  }
  return Holdings{heap.size_in_use, vm.phys_footprint, vm.virtual_size};
}

/// Every query the tool makes about one process.
void askEverything(DarwinPlatform& platform, int32_t pid) {
  (void)platform.bsdInfo(pid);
  (void)platform.executablePath(pid);
  (void)networkConnections(platform, pid);
  (void)platform.responsiblePid(pid);
  (void)getSubmittedPid(platform, pid);
  (void)getSubmittedByPlist(platform, static_cast<uint64_t>(pid));
}

TEST_F(DarwinLiveTest, RunningTheSameQueriesAgainHoldsNoMoreMemory) {
  ListeningSocket listening;  // so that the socket queries have a socket to read
  const int32_t pids[] = {self(), 1};
  for (int round = 0; round < 50; ++round) {
    for (int32_t pid : pids) askEverything(platform_, pid);
  }
  std::optional<Holdings> before = holdings();
  ASSERT_TRUE(before);
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    for (int32_t pid : pids) askEverything(platform_, pid);
  }
  std::optional<Holdings> after = holdings();
  ASSERT_TRUE(after);
  // One object of 64 bytes kept per round would be 64 KB on the heap; one reply region kept
  // per launchd query would be 2 GB mapped.
  auto growth = [](uint64_t from, uint64_t to) { return to > from ? to - from : 0; };
  EXPECT_LT(growth(before->heap, after->heap), 32u * 1024) << "heap bytes in use";
  EXPECT_LT(growth(before->footprint, after->footprint), 8u << 20) << "physical footprint";
  EXPECT_LT(growth(before->mapped, after->mapped), 64u << 20) << "mapped size";
}

#else

TEST(DarwinLiveTest, RunsOnlyOnAMac) {
  GTEST_SKIP() << "the macOS backend meets the live system only on a Mac; here its calls are "
                  "answered by the simulated macOS (DarwinPlatformTest)";
}

#endif

}  // namespace
}  // namespace parentry
