#include "platform/linux/procfs/process_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/posix/descriptor.h"
#include "testing/fixture_text.h"
#include "testing/ring_fdinfo.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

/// A /proc of processes whose threads are in every state a reader meets. A thread that runs
/// has an executable (/bin/thread-TID) and a socket as descriptor 3 (inode 5000 + TID), seen
/// through its own directory; one that has ended, or is ending, has given them up.
class ThreadFixture {
 public:
  /// Process `pid`, of `threads` threads, whose main thread is in `state` with `flags`.
  void process(int pid, char state, uint32_t flags = 0, uint64_t threads = 1) {
    dir.write(std::to_string(pid) + "/stat", statLine(pid, "p", 1, 100, state, flags, threads));
    thread(pid, pid, state, flags);
    populate(std::to_string(pid) + "/", pid, state, flags);
  }
  /// Thread `tid` of process `pid`, in `state` with `flags`.
  void thread(int pid, int tid, char state, uint32_t flags = 0) {
    std::string at = std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    dir.write(at + "stat", statLine(tid, "p", 1, 100 + static_cast<uint64_t>(tid), state, flags));
    populate(at, tid, state, flags);
  }
  /// Thread `tid` of process `pid`, in `state` with `flags`, through which the listing of the
  /// descriptors holds `listed`, but only the links of those in `readable` can be read (as
  /// when it ends meanwhile); it has no other entries. Descriptors 3 and 4 are sockets 7003
  /// and 7004; 5 is a file.
  void partOfTable(int pid, int tid, char state, uint32_t flags, const std::string& listed,
                   const std::string& readable) {
    std::string thread = std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    dir.write(thread + "stat",
              statLine(tid, "p", 1, 100 + static_cast<uint64_t>(tid), state, flags));
    std::string at = thread + "fd/";
    dir.makeDirectories(at);
    for (char fd : listed) {
      std::string target = fd == '5' ? "/dev/null" : "socket:[700" + std::string(1, fd) + "]";
      if (readable.find(fd) != std::string::npos) {
        dir.link(at + fd, target);
      } else {
        dir.write(at + fd, "");  // listed, and no link
      }
    }
  }
  ProcessFacts read(int pid) {
    Descriptor root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ReaderBuffers buffers;
    return readProcess(root.get(), pid, buffers);
  }
  TempDir dir;

 private:
  void populate(const std::string& at, int tid, char state, uint32_t flags) {
    if (state == 'Z' || (flags & (kTaskExiting | kTaskKernelThread)) != 0) return;
    dir.link(at + "exe", "/bin/thread-" + std::to_string(tid));
    dir.link(at + "fd/3", "socket:[" + std::to_string(5000 + tid) + "]");
    dir.link(at + "ns/net", "net:[1]");
  }
};

TEST(ProcessReaderTest, ReadsAProcessThroughAThreadThatRuns) {
  struct Case {
    const char* what;
    int pid;
    std::function<void(ThreadFixture&)> make;
    std::optional<std::string> exe;
    uint64_t socket;  // the inode of descriptor 3
    int32_t thread;   // read through
  } cases[] = {
      {"its main thread runs", 10,
       [](ThreadFixture& f) {
         f.process(10, 'S', 0, 2);
         f.thread(10, 11, 'S');
       },
       "/bin/thread-10", 5010, 10},
      // Newest first; one that is ending has given its memory and descriptors up.
      {"its main thread has ended, and its newest thread is ending", 20,
       [](ThreadFixture& f) {
         f.process(20, 'Z', kTaskExiting, 3);
         f.thread(20, 21, 'S');
         f.thread(20, 22, 'R', kTaskExiting);
       },
       "/bin/thread-21", 5021, 21},
      {"its main thread has ended, and its oldest other thread is ending", 25,
       [](ThreadFixture& f) {
         f.process(25, 'Z', kTaskExiting, 3);
         f.thread(25, 26, 'R', kTaskExiting);
         f.thread(25, 27, 'S');
       },
       "/bin/thread-27", 5027, 27},
      {"its main thread is ending, its other thread runs", 30,
       [](ThreadFixture& f) {
         f.process(30, 'R', kTaskExiting, 2);
         f.thread(30, 31, 'S');
       },
       "/bin/thread-31", 5031, 31},
      {"it is a zombie: nothing runs, and what was read stays", 40,
       [](ThreadFixture& f) { f.process(40, 'Z', kTaskExiting); }, std::nullopt, 0, 0},
      // A listing can miss threads that come and go; the thread count says one is left.
      {"its threads are missing from the listing, and none is found", 50,
       [](ThreadFixture& f) { f.process(50, 'Z', kTaskExiting, 2); }, std::nullopt, 0, 0},
      {"it is a kernel thread: there is nothing to read", 60,
       [](ThreadFixture& f) { f.process(60, 'S', kTaskKernelThread); }, std::nullopt, 0, 60},
  };
  for (const Case& c : cases) {
    ThreadFixture fixture;
    c.make(fixture);
    ProcessFacts facts = fixture.read(c.pid);
    EXPECT_FALSE(facts.gone) << c.what;
    EXPECT_FALSE(facts.incomplete) << c.what;
    EXPECT_EQ(facts.exe, c.exe) << c.what;
    EXPECT_EQ(facts.socketInodeOf(3), c.socket) << c.what;
    EXPECT_EQ(facts.thread, c.thread) << c.what;
    if (c.socket != 0) {
      EXPECT_EQ(facts.networkNamespace, "net:[1]") << c.what;
    }
  }
}

TEST(ProcessReaderTest, TellsTheSocketsRegisteredWithAnIoUringFromItsFdinfo) {
  struct Case {
    const char* what;
    std::string fdinfo;
    std::vector<uint32_t> sockets;
  } cases[] = {
      {"none", "", {}},
      {"no files", "pos:\t0\nUserFiles:\t0\nUserBufs:\t0\n", {}},
      {"sockets among files",
       "pos:\t0\nSqThread:\t-1\nUserFiles:\t3\n    0: socket:[901]\n    1: /tmp/a\\040file\n"
       "   12: socket:[902]\nUserBufs:\t0\n",
       {901, 902}},
      {"the list ends at the next field",
       "UserFiles:\t1\n    0: socket:[5]\nUserBufs:\t1\n    0: socket:[7]\n",
       {5}},
      {"a last line cut off", "UserFiles:\t2\n    0: socket:[5]\n    1: socket:[6", {5}},
      {"only what is exactly a socket's name",
       "UserFiles:\t4\n    0: /tmp/socket:[5]\n    1: socket:[6] \n    2: socket:[99999999999]\n"
       "  x3: socket:[8]\n",
       {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sockets;
    parseRegisteredSockets(c.fdinfo, sockets);
    EXPECT_EQ(sockets, c.sockets) << c.what;
  }
}

TEST(ProcessReaderTest, ReadsTheSocketsRegisteredWithItsIoUringInstances) {
  // Two rings share one socket; the second's list is read too. Small or deferred, the table
  // holds them.
  ThreadFixture fixture;
  fixture.process(10, 'S');
  fixture.dir.link("10/fd/4", "anon_inode:[io_uring]");
  fixture.dir.write("10/fdinfo/4",
                    "pos:\t0\nUserFiles:\t2\n    0: socket:[902]\n    1: socket:[901]\n");
  fixture.dir.link("10/fd/5", "anon_inode:[io_uring]");
  fixture.dir.write("10/fdinfo/5", "pos:\t0\nUserFiles:\t1\n    0: socket:[901]\n");
  ProcessFacts facts = fixture.read(10);
  ASSERT_NE(facts.descriptors, nullptr);
  EXPECT_EQ(facts.descriptors->registered, (std::vector<uint32_t>{901, 902}));

  Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  ProcessFacts deferred = readProcess(root.get(), 10, buffers, {.deferAbove = 1});
  ASSERT_TRUE(deferred.deferred);
  std::optional<DescriptorListing> listing = listDescriptorsOf(root.get(), 10, deferred, buffers);
  ASSERT_TRUE(listing);
  LinksRead read = readLinksOf(root.get(), *listing, 0, listing->fds.size(), buffers);
  EXPECT_EQ(read.rings, (std::vector<int32_t>{4, 5}));
  ASSERT_TRUE(finishListed(root.get(), *listing, read, deferred, buffers));
  EXPECT_EQ(deferred.descriptors->registered, (std::vector<uint32_t>{901, 902}));
}

TEST(ProcessReaderTest, AnIoUringThatSeveralProcessesHoldIsReadOnceAndToldFromAnother) {
  // This process registers socket A with ring 1 (in every one of 64 slots) and socket B with
  // ring 2, and closes both; a child it forks holds both rings. Ring 1, read through this
  // process, is taken as it is for the child; ring 2 is another instance, and read.
  io_uring_params params{};
  Descriptor first(static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params)));
  params = {};
  Descriptor second(static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params)));
  if (first.get() < 0 || second.get() < 0) GTEST_SKIP() << "no io_uring: " << std::strerror(errno);
  auto registered = [](int ring, int copies) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return uint64_t{0};
    struct stat socket {};
    ::fstat(pair[0], &socket);
    std::vector<int> slots(static_cast<size_t>(copies), pair[0]);
    long done = ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, slots.data(),
                          static_cast<unsigned>(copies));
    ::close(pair[0]);
    ::close(pair[1]);
    return done == 0 ? socket.st_ino : 0;
  };
  uint64_t a = registered(first.get(), 64), b = registered(second.get(), 1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  if (std::string why = whyRingNamesNoSockets(first.get()); !why.empty()) GTEST_SKIP() << why;
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Descriptor self(openDirectory(proc.get(), std::to_string(::getpid()).c_str()));
  Descriptor held(openDirectory(proc.get(), std::to_string(child).c_str()));
  RingReadings rings;
  size_t budget = kMostRingBytes;
  std::vector<uint32_t> own, inherited, other;
  ASSERT_TRUE(rings.read(self.get(), ::getpid(), first.get(), budget, own));
  EXPECT_EQ(own, (std::vector<uint32_t>{static_cast<uint32_t>(a)})) << "once, of 64 slots";
  size_t left = budget;
  EXPECT_LT(left, kMostRingBytes);
  EXPECT_TRUE(rings.read(held.get(), child, first.get(), budget, inherited));
  EXPECT_EQ(inherited, own);
  EXPECT_EQ(budget, left) << "ring 1 was not read again";
  EXPECT_TRUE(rings.read(held.get(), child, second.get(), budget, other));
  EXPECT_EQ(other, (std::vector<uint32_t>{static_cast<uint32_t>(b)}));
  EXPECT_LT(budget, left) << "ring 2 was read";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessReaderTest, AReadThatFailsWhileItsThreadRunsOnIsKept) {
  // No executable and no descriptors, and the main thread still runs: that is the truth (a
  // process that closed every descriptor, whose executable cannot be read), not a thread that
  // ended under the reader; the other thread is not tried.
  ThreadFixture fixture;
  fixture.process(10, 'S', 0, 2);
  fixture.thread(10, 11, 'S');
  std::filesystem::remove(fixture.dir.file("10/exe"));
  std::filesystem::remove_all(fixture.dir.file("10/fd"));
  ProcessFacts facts = fixture.read(10);
  EXPECT_EQ(facts.exe, std::nullopt);
  EXPECT_EQ(facts.socketInodeOf(3), 0u);
  EXPECT_EQ(facts.thread, 10);
}

TEST(ProcessReaderTest, ThreadsThatEachEndAfterAnsweringForPartOfTheTableAnswerForAllOfIt) {
  // The main thread has ended, and each other thread ends while it is read through, having
  // answered for part of the table. They share one table: what each answered adds up, in
  // whatever order they are read. One listing was cut as its thread ended (no link was read
  // after it): it is not taken for the table.
  struct Case {
    const char* what;
    char lastState;  // of thread 21
    uint32_t lastFlags;
    const char* lastReadable;
    std::vector<std::pair<int32_t, uint64_t>> fds;
  } cases[] = {
      {"each ends", 'R', kTaskExiting, "5", {{3, 7003}, {4, 7004}, {5, 0}}},
      // A link that fails while its thread runs on is of a descriptor closed meanwhile.
      {"one runs on, and cannot read the file's link", 'S', 0, "34", {{3, 7003}, {4, 7004}}},
  };
  for (const Case& c : cases) {
    ThreadFixture fixture;
    fixture.process(20, 'Z', kTaskExiting, 5);
    fixture.partOfTable(20, 21, c.lastState, c.lastFlags, "345", c.lastReadable);
    fixture.dir.link("20/task/21/ns/net", "net:[1]");
    fixture.partOfTable(20, 22, 'R', kTaskExiting, "345", "4");
    fixture.dir.link("20/task/22/exe", "/bin/thread-22");
    fixture.partOfTable(20, 23, 'R', kTaskExiting, "345", "3");
    fixture.partOfTable(20, 24, 'R', kTaskExiting, "34", "");
    ProcessFacts facts = fixture.read(20);
    std::vector<std::pair<int32_t, uint64_t>> fds;
    if (facts.descriptors) {
      for (const FdFact& fd : facts.descriptors->fds) fds.emplace_back(fd.fd, fd.socketInode);
    }
    EXPECT_EQ(fds, c.fds) << c.what;
    EXPECT_EQ(facts.exe, "/bin/thread-22") << c.what;
    EXPECT_EQ(facts.networkNamespace, "net:[1]") << c.what;
    EXPECT_FALSE(facts.incomplete) << c.what;
    // The one that answered last, with its start.
    EXPECT_TRUE(facts.thread >= 21 && facts.thread <= 23) << c.what << ": " << facts.thread;
    EXPECT_EQ(facts.threadStartTicks, 100 + static_cast<uint64_t>(facts.thread)) << c.what;
  }
}

TEST(ProcessReaderTest, AProcessThatHasGoneIsToldFromOneThatCannotBeRead) {
  TempDir dir;
  dir.makeDirectories("7");                       // reaped: its entries are gone with it
  dir.write("9/stat", "9 (cut) S 1 2 3");         // a line cut short
  dir.write("8/stat", statLine(8, "x", 1, 100));  // read, though nothing else is there
  Descriptor root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  struct Case {
    int pid;
    bool gone;
    bool stat;
  } cases[] = {{7, true, false}, {12345, true, false}, {9, false, false}, {8, false, true}};
  for (const Case& c : cases) {
    ProcessFacts facts = readProcess(root.get(), c.pid, buffers);
    EXPECT_EQ(facts.gone, c.gone) << c.pid;
    EXPECT_EQ(facts.stat.has_value(), c.stat) << c.pid;
  }
}

TEST(ProcessReaderTest, DefersTheDescriptorsOfALargeTableAndReadsThemWhenAsked) {
  ThreadFixture fixture;
  fixture.process(10, 'S');
  for (int fd = 4; fd < 8; ++fd) fixture.dir.link("10/fd/" + std::to_string(fd), "socket:[7]");
  Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  // The table holds five descriptors: what its listing counts decides.
  ProcessFacts whole = readProcess(root.get(), 10, buffers, {.deferAbove = 5});
  EXPECT_FALSE(whole.deferred);
  ASSERT_NE(whole.descriptors, nullptr);
  EXPECT_EQ(whole.descriptors->fds.size(), 5u);
  size_t above = 4;
  ProcessFacts facts = readProcess(root.get(), 10, buffers, {.deferAbove = above});
  ASSERT_TRUE(facts.deferred);
  EXPECT_EQ(facts.descriptors, nullptr);
  EXPECT_EQ(facts.exe, "/bin/thread-10");
  readDescriptorsOf(root.get(), 10, facts, buffers);
  EXPECT_FALSE(facts.deferred);
  ASSERT_NE(facts.descriptors, nullptr);
  EXPECT_EQ(facts.descriptors->fds.size(), 5u);

  // A table far larger than the bound is told from the first of its entries, and read whole
  // when asked.
  for (int fd = 8; fd < 300; ++fd) fixture.dir.link("10/fd/" + std::to_string(fd), "/dev/null");
  ProcessFacts large = readProcess(root.get(), 10, buffers, {.deferAbove = above});
  EXPECT_TRUE(large.deferred);
  readDescriptorsOf(root.get(), 10, large, buffers);
  ASSERT_NE(large.descriptors, nullptr);
  EXPECT_EQ(large.descriptors->fds.size(), 297u);

  // A pid that names another process by now is gone.
  ProcessFacts stale = readProcess(root.get(), 10, buffers, {.deferAbove = above});
  fixture.dir.write("10/stat", statLine(10, "p", 1, 999));
  readDescriptorsOf(root.get(), 10, stale, buffers);
  EXPECT_TRUE(stale.gone);
}

/// The descriptors of `table` as "FD:INODE" words.
std::string describe(const DescriptorTable& table) {
  std::string text;
  for (const FdFact& fd : table.fds)
    text += std::to_string(fd.fd) + ":" + std::to_string(fd.socketInode) + " ";
  return text;
}

TEST(ProcessReaderTest, ReadsTheLinksOfALargeTableInPiecesOnAnyThread) {
  ThreadFixture fixture;
  fixture.process(10, 'S');
  for (int fd = 4; fd < 40; ++fd) {
    fixture.dir.link("10/fd/" + std::to_string(fd),
                     fd % 3 == 0 ? "socket:[" + std::to_string(fd) + "]" : "/dev/null");
  }
  Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  ProcessFacts whole = readProcess(root.get(), 10, buffers);
  ProcessFacts facts = readProcess(root.get(), 10, buffers, {.deferAbove = 1});
  ASSERT_TRUE(facts.deferred);
  std::optional<DescriptorListing> listing = listDescriptorsOf(root.get(), 10, facts, buffers);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->fds.size(), 37u);
  // Three pieces, each on a thread of its own; the last after descriptor 39 has been closed.
  std::vector<LinksRead> read(3);
  for (size_t piece = 0; piece < read.size(); ++piece) {
    if (piece == 2) ::unlink(fixture.dir.file("10/fd/39").c_str());
    std::thread([&] {
      ReaderBuffers own;
      read[piece] =
          readLinksOf(root.get(), *listing, piece * 15, std::min<size_t>(37, piece * 15 + 15), own);
    }).join();
  }
  EXPECT_TRUE(read[0].complete && read[1].complete);
  EXPECT_FALSE(read[2].complete);
  LinksRead all{false, false};
  ASSERT_TRUE(finishListed(root.get(), *listing, all, facts, buffers));
  EXPECT_FALSE(facts.deferred);
  EXPECT_EQ(facts.thread, 10);
  EXPECT_EQ(facts.networkNamespace, "net:[1]");
  std::string expected = describe(*whole.descriptors);
  expected.erase(expected.find("39:39 "));  // the last
  EXPECT_EQ(describe(*facts.descriptors), expected);
}

TEST(ProcessReaderTest, ALargeTableIsReadInPiecesOnlyThroughAMainThreadThatRuns) {
  struct Case {
    const char* what;
    char state;         // of the main thread, once the links are read
    bool pieceMissing;  // a link could not be read
    bool listed, finished;
  } cases[] = {
      {"runs on", 'S', true, true, true},
      {"ended, every link read", 'Z', false, true, true},
      {"ended, a link missing", 'Z', true, true, false},
  };
  for (const Case& c : cases) {
    ThreadFixture fixture;
    fixture.process(10, 'S', 0, 2);
    fixture.thread(10, 11, 'S');
    Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ReaderBuffers buffers;
    ProcessFacts facts = readProcess(root.get(), 10, buffers, {.deferAbove = 0});
    std::optional<DescriptorListing> listing = listDescriptorsOf(root.get(), 10, facts, buffers);
    ASSERT_EQ(listing.has_value(), c.listed) << c.what;
    if (!listing) continue;
    fixture.dir.write("10/stat", statLine(10, "p", 1, 100, c.state, 0, 2));
    LinksRead read{!c.pieceMissing, false};
    EXPECT_EQ(finishListed(root.get(), *listing, read, facts, buffers), c.finished) << c.what;
    EXPECT_EQ(facts.deferred, !c.finished) << c.what;
  }
  // A main thread that has ended lists nothing to read in pieces; a pid that names another
  // process by now lists nothing either, and the process has gone.
  ThreadFixture fixture;
  fixture.process(10, 'S');
  Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  ProcessFacts facts = readProcess(root.get(), 10, buffers, {.deferAbove = 0});
  fixture.dir.write("10/stat", statLine(10, "p", 1, 100, 'Z'));
  EXPECT_FALSE(listDescriptorsOf(root.get(), 10, facts, buffers));
  EXPECT_FALSE(facts.gone);
  fixture.dir.write("10/stat", statLine(10, "p", 1, 999));
  EXPECT_FALSE(listDescriptorsOf(root.get(), 10, facts, buffers));
  EXPECT_TRUE(facts.gone);
}

TEST(ProcessReaderTest, ASharerJoinsATableOnlyWhileItsMainThreadRuns) {
  ThreadFixture fixture;
  fixture.process(10, 'S');
  fixture.process(11, 'S');
  fixture.process(12, 'R', kTaskExiting);
  Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  auto table = std::make_shared<DescriptorTable>(DescriptorTable{{{3, 77}}});
  ProcessFacts sharer = readProcess(root.get(), 11, buffers);
  ASSERT_TRUE(joinTable(root.get(), 11, sharer, 10, table, buffers));
  EXPECT_EQ(sharer.descriptors, table);
  EXPECT_EQ(sharer.sharesWith, 10);
  EXPECT_EQ(sharer.networkNamespace, "net:[1]");
  ProcessFacts ending = readProcess(root.get(), 12, buffers);
  EXPECT_FALSE(joinTable(root.get(), 12, ending, 10, table, buffers));
  EXPECT_EQ(ending.sharesWith, std::nullopt);
}

}  // namespace
}  // namespace parentry
