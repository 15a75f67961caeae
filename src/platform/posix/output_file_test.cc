#include "platform/posix/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

/// Writes `text` to `path` through the output file, in two pieces; true when it was committed.
bool writeOutput(const std::string& path, const std::string& text, uid_t trusted = ::getuid()) {
  std::unique_ptr<OutputFile> file = openOutputFile(path, trusted);
  if (file == nullptr) return false;
  size_t half = text.size() / 2;
  return file->write(text.substr(0, half)) && file->write(text.substr(half)) && file->commit();
}

struct stat statusOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

constexpr uid_t kNobody = 65534;

/// Makes `name` a link to `target` that belongs to another user, as one planted by that user
/// would; false when only root could do that and the test is not root.
bool plantLink(const TempDir& dir, const std::string& name, const std::string& target) {
  if (::geteuid() != 0) return false;
  dir.link(name, target);
  return ::lchown(dir.file(name).c_str(), kNobody, kNobody) == 0;
}

/// Runs `body` in a child process; how the child ended, as waitpid() tells it.
int statusOfChild(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

/// The value of the extended attribute `name` of `path` (not following a link), or "<none>".
std::string attributeOf(const std::string& path, const char* name) {
  char value[4096];
  ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

/// An access control list in the kernel's own form: owner read-write, `reader` and the group
/// read, others nothing (so the mode reads 0640).
std::string accessListWithReader(uid_t reader) {
  std::string bytes;
  auto put = [&](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);  // the format's version
  const uint32_t kAnyone = 0xffffffff;
  for (auto [tag, permissions, id] : {std::tuple<uint32_t, uint32_t, uint32_t>{0x01, 6, kAnyone},
                                      {0x02, 4, reader},
                                      {0x04, 4, kAnyone},
                                      {0x10, 4, kAnyone},
                                      {0x20, 0, kAnyone}}) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return bytes;
}

TEST(OutputFileTest, CreatesOrReplacesARegularFileWhole) {
  TempDir dir;
  ASSERT_TRUE(writeOutput(dir.file("out.txt"), "first version, longer"));
  EXPECT_EQ(dir.read("out.txt"), "first version, longer");
  EXPECT_EQ(statusOf(dir.file("out.txt")).st_mode & 07777, 0666 & ~currentUmask());
  ASSERT_TRUE(writeOutput(dir.file("out.txt"), "second"));
  EXPECT_EQ(dir.read("out.txt"), "second");
  ASSERT_TRUE(writeOutput(dir.file("empty.txt"), ""));
  EXPECT_EQ(dir.read("empty.txt"), "");
  EXPECT_EQ(dir.listing(), "empty.txt out.txt");
  // A large text, in pieces larger and smaller than any buffer.
  std::string large(3 * 1024 * 1024 + 17, 'z');
  ASSERT_TRUE(writeOutput(dir.file("large.txt"), large));
  EXPECT_EQ(dir.read("large.txt"), large);
}

TEST(OutputFileTest, AReplacedFileKeepsItsModeAndOwner) {
  TempDir dir;
  dir.write("private.txt", "old");
  ASSERT_EQ(::chmod(dir.file("private.txt").c_str(), 0600), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.file("private.txt").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(writeOutput(dir.file("private.txt"), "new"));
  struct stat info = statusOf(dir.file("private.txt"));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  EXPECT_EQ(dir.read("private.txt"), "new");
}

TEST(OutputFileTest, AReplacedFileKeepsItsAccessListAndExtendedAttributes) {
  TempDir dir;
  dir.write("shared.txt", "old");
  std::string shared = dir.file("shared.txt");
  std::string list = accessListWithReader(kNobody);
  if (::setxattr(shared.c_str(), "user.origin", "kept", 4, 0) != 0 ||
      ::setxattr(shared.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
    GTEST_SKIP() << "no extended attributes or access lists here: " << std::strerror(errno);
  }
  std::string listBefore = attributeOf(shared, "system.posix_acl_access");
  ASSERT_TRUE(writeOutput(shared, "new"));
  EXPECT_EQ(dir.read("shared.txt"), "new");
  EXPECT_EQ(attributeOf(shared, "user.origin"), "kept");
  EXPECT_EQ(attributeOf(shared, "system.posix_acl_access"), listBefore);
  EXPECT_EQ(statusOf(shared).st_mode & 07777, 0640u);

  // A capability was given to the old content, never to what replaces it; not even to an empty
  // text, which no write strips it from.
  if (::geteuid() == 0) {
    dir.write("tool", "old");
    const char capability[20] = {0, 0, 0, 2, 1};  // revision 2, CAP_CHOWN permitted
    ASSERT_EQ(::setxattr(dir.file("tool").c_str(), "security.capability", capability,
                         sizeof capability, 0),
              0);
    ASSERT_TRUE(writeOutput(dir.file("tool"), ""));
    EXPECT_EQ(attributeOf(dir.file("tool"), "security.capability"), "<none>");
    ::unlink(dir.file("tool").c_str());
  }

  // A file without a list of its own gets none from a default list of its directory either.
  dir.write("sub/plain.txt", "old");
  ASSERT_EQ(::chmod(dir.file("sub/plain.txt").c_str(), 0600), 0);
  std::string subdirectory = dir.file("sub");
  ASSERT_EQ(
      ::setxattr(subdirectory.c_str(), "system.posix_acl_default", list.data(), list.size(), 0), 0);
  ASSERT_TRUE(writeOutput(dir.file("sub/plain.txt"), "new"));
  EXPECT_EQ(attributeOf(dir.file("sub/plain.txt"), "system.posix_acl_access"), "<none>");
  EXPECT_EQ(statusOf(dir.file("sub/plain.txt")).st_mode & 07777, 0600u);
  EXPECT_EQ(dir.listing(), "shared.txt sub");
}

TEST(OutputFileTest, AnyValidNameWorksAndAFailureLeavesNothingBehind) {
  TempDir dir;
  std::string longest(255, 'n');
  ASSERT_TRUE(writeOutput(dir.file(longest), "fits"));
  EXPECT_EQ(dir.read(longest), "fits");
  ::unlink(dir.file(longest).c_str());

  dir.write("sub/keep.txt", "kept");
  for (const std::string& bad :
       {dir.file("missing/out.txt"), dir.file("sub"), dir.file("sub/"), std::string(),
        dir.file(std::string(256, 'n')), dir.file("sub/.."), dir.file(".")}) {
    EXPECT_FALSE(writeOutput(bad, "x")) << bad;
  }
  // Nothing committed: the temporary goes too.
  openOutputFile(dir.file("abandoned.txt"), ::getuid())->write("never committed");
  EXPECT_EQ(dir.listing(), "sub");
  EXPECT_EQ(dir.read("sub/keep.txt"), "kept");
}

TEST(OutputFileTest, NeverOpensAFifoADeviceOrASocketThatStandsAtTheTarget) {
  // A FIFO would hold the run until somebody opens it to read, then hand that reader the whole
  // text; a device or a socket is no place for it either. The write fails at once.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0666), 0);
  // A reader that waits already is handed nothing: the FIFO is never opened to write.
  int reader = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = dir.file("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  for (const std::string& path : {dir.file("fifo"), socketPath, std::string("/dev/null")}) {
    // In a child, so that a write that would block shows as one.
    int status = statusOfChild([&] {
      ::alarm(10);
      return writeOutput(path, "root's output") ? 1 : 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << ": status " << status;
  }
  char received[64];
  EXPECT_EQ(::read(reader, received, sizeof received), 0) << "nothing was written, no writer came";
  EXPECT_TRUE(S_ISFIFO(statusOf(dir.file("fifo")).st_mode));
  EXPECT_TRUE(S_ISSOCK(statusOf(socketPath).st_mode));
  EXPECT_TRUE(S_ISCHR(statusOf("/dev/null").st_mode));
  EXPECT_EQ(dir.listing(), "fifo socket");
  ::close(reader);
  ::close(listener);
}

TEST(OutputFileTest, AFifoSwappedInForTheFileNeverHoldsTheWrite) {
  // Somebody puts a FIFO and a regular file in the file's place by turns, as fast as they can,
  // while the tool writes: whatever stands there when it is looked at or opened, no write waits
  // for a FIFO's other end (the child would be ended by its alarm).
  // Both are processes of their own, forked while the test has no other thread: a child forked
  // while another thread holds a lock of the allocator would wait for it for good.
  TempDir dir;
  dir.write("out.txt", "old");
  std::string fifo = dir.file("fifo"), file = dir.file("file"), target = dir.file("out.txt");
  pid_t swapper = ::fork();
  if (swapper == 0) {
    for (bool turn = false;; turn = !turn) {
      bool made = turn ? ::mkfifo(fifo.c_str(), 0666) == 0
                       : ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0;
      if (made) ::rename((turn ? fifo : file).c_str(), target.c_str());
    }
  }
  int status = statusOfChild([&] {
    ::alarm(60);
    for (int i = 0; i < 2000; ++i) writeOutput(target, "new");
    return 0;
  });
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::unlink(fifo.c_str());
  ::unlink(file.c_str());
  EXPECT_EQ(dir.listing(), "out.txt") << "no new file left behind";
}

TEST(OutputFileTest, ASharedStickyDirectoryKeepsAFileOfSomebodyElse) {
  // In a sticky directory that others may write to (/tmp), a file of another user may have been
  // put there for root to fill, and would keep that user as its owner: it is not taken over
  // unless it is the user's own or the directory owner's, as the kernel's protected_regular.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  struct Case {
    mode_t directoryMode;
    uid_t directoryOwner, fileOwner;
    bool replaced;
  } cases[] = {
      {01777, 0, kNobody, false},
      {01770, 0, kNobody, false},       // world-, group-writable
      {01777, 0, 0, true},              // the user's own
      {01777, kNobody, kNobody, true},  // the directory owner's
      {00777, 0, kNobody, true},        // not sticky: anybody could replace it anyway
      {01755, 0, kNobody, true},        // nobody else may write there
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("shared/tree.txt", "theirs");
    std::string shared = dir.file("shared"), file = dir.file("shared/tree.txt");
    ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.directoryOwner, 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.directoryMode), 0);
    std::string what = std::to_string(c.directoryMode) + " " + std::to_string(c.fileOwner);
    EXPECT_EQ(writeOutput(file, "root's output", 0), c.replaced) << what;
    EXPECT_EQ(dir.read("shared/tree.txt"), c.replaced ? "root's output" : "theirs") << what;
    EXPECT_EQ(statusOf(file).st_uid, c.fileOwner) << what;
    EXPECT_EQ(dir.listing("shared"), "tree.txt") << what;
  }
}

TEST(OutputFileTest, WritesThroughTheToolsOwnDescriptorsOnly) {
  // A link of the process table stands for the descriptor it names: one the tool holds open to
  // write gets the text through a copy of it, without being opened again; a regular file behind
  // it is written where the descriptor stands, not replaced.
  TempDir dir;
  dir.write("log.txt", "old ");
  int log = ::open(dir.file("log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  ino_t before = statusOf(dir.file("log.txt")).st_ino;
  EXPECT_TRUE(writeOutput("/proc/self/fd/" + std::to_string(log), "new"));
  EXPECT_EQ(dir.read("log.txt"), "old new");
  EXPECT_EQ(statusOf(dir.file("log.txt")).st_ino, before);
  ::close(log);

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_FALSE(writeOutput("/proc/self/fd/" + std::to_string(pipe[0]), "x")) << "read end";
  if (::access("/dev/fd", F_OK) == 0) {
    EXPECT_TRUE(writeOutput("/dev/fd/" + std::to_string(pipe[1]), "via /dev/fd"));
    char received[64] = {};
    EXPECT_EQ(::read(pipe[0], received, sizeof received), 11);
    EXPECT_STREQ(received, "via /dev/fd");
  }
  // Another process's descriptor is not the tool's, even where the tool has one of that number.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(pipe[0]);
    ::pause();
    ::_exit(0);
  }
  std::string theirs = "/proc/" + std::to_string(holder) + "/fd/";
  EXPECT_FALSE(writeOutput(theirs + std::to_string(pipe[0]), "x")) << "closed there";
  ::close(pipe[1]);
  EXPECT_FALSE(writeOutput(theirs + std::to_string(pipe[1]), "x")) << "closed here";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(pipe[0]);
  EXPECT_FALSE(writeOutput("/proc/self/fd/999999", "x")) << "no such descriptor";
  EXPECT_FALSE(writeOutput("/proc/self/exe", "x")) << "a link of the table to a file";
}

TEST(OutputFileTest, FollowsOnlyLinksOfRootOrOfTheUser) {
  TempDir dir;
  dir.write("target.txt", "precious");
  ASSERT_EQ(::chmod(dir.file("target.txt").c_str(), 0640), 0);
  dir.link("mine.txt", dir.file("target.txt"));
  dir.link("to-null", "/dev/null");
  dir.link("planted.txt", dir.file("target.txt"));
  uid_t me = ::getuid();

  // The user's own link: followed; the file it points at is replaced where it is.
  ASSERT_TRUE(writeOutput(dir.file("mine.txt"), "through my link", me));
  EXPECT_EQ(dir.read("target.txt"), "through my link");
  EXPECT_EQ(statusOf(dir.file("target.txt")).st_mode & 0777, 0640u);
  EXPECT_TRUE(S_ISLNK(statusOf(dir.file("mine.txt")).st_mode));
  EXPECT_FALSE(writeOutput(dir.file("to-null"), "to the device", me)) << "never a device";
  EXPECT_TRUE(S_ISLNK(statusOf(dir.file("to-null")).st_mode));

  // Somebody else's link (as root, really planted by another user; otherwise, a link that
  // belongs to nobody the tool trusts): replaced, never followed.
  uid_t trusted = me;
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(dir.file("planted.txt").c_str(), 65534, 65534), 0);
  } else {
    trusted = me + 1;  // then the user's own link counts as somebody else's
    if (me == 0) GTEST_SKIP();
  }
  ASSERT_TRUE(writeOutput(dir.file("planted.txt"), "replaced the link", trusted));
  EXPECT_EQ(dir.read("target.txt"), "through my link");
  EXPECT_TRUE(S_ISREG(statusOf(dir.file("planted.txt")).st_mode));
  EXPECT_EQ(dir.read("planted.txt"), "replaced the link");
}

TEST(OutputFileTest, JudgesEveryLinkOnTheWay) {
  // A trusted link that leads to somebody else's link reaches neither the file nor the device
  // behind it: the planted link is what gets replaced.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a link of another user";
  TempDir dir;
  dir.write("target.txt", "precious");
  dir.link("planted-file", dir.file("target.txt"));
  dir.link("planted-device", "/dev/null");
  for (const char* planted : {"planted-file", "planted-device"}) {
    ASSERT_EQ(::lchown(dir.file(planted).c_str(), 65534, 65534), 0);
  }
  dir.link("mine-to-file", dir.file("planted-file"));
  dir.link("mine-to-device", "planted-device");  // relative to the link's own directory
  ASSERT_TRUE(writeOutput(dir.file("mine-to-file"), "first", 0));
  ASSERT_TRUE(writeOutput(dir.file("mine-to-device"), "second", 0));
  EXPECT_EQ(dir.read("target.txt"), "precious");
  EXPECT_EQ(dir.read("planted-file"), "first");
  EXPECT_EQ(dir.read("planted-device"), "second");
  EXPECT_TRUE(S_ISCHR(statusOf("/dev/null").st_mode));
  EXPECT_TRUE(S_ISLNK(statusOf(dir.file("mine-to-file")).st_mode));
}

TEST(OutputFileTest, FollowsALinkOfRootForAnyUser) {
  // Root's links are trusted whoever the user is: /proc/self (root's) leads to the user's own
  // descriptor links, and a link of root's own leads to a file.
  bool root = ::geteuid() == 0;
  uid_t user = root ? kNobody : ::getuid();
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_TRUE(writeOutput("/proc/self/fd/" + std::to_string(pipe[1]), "down the pipe", user));
  char received[64] = {};
  EXPECT_EQ(::read(pipe[0], received, sizeof received), 13);
  EXPECT_STREQ(received, "down the pipe");
  ::close(pipe[0]);
  ::close(pipe[1]);

  if (!root) GTEST_SKIP() << "needs root to show a link of root's own to another user";
  TempDir dir;
  dir.write("reports/tree.txt", "old");
  dir.link("root-reports", "reports");
  dir.link("reports/root-tree.txt", dir.file("reports/tree.txt"));
  ASSERT_TRUE(writeOutput(dir.file("root-reports/root-tree.txt"), "through root's", kNobody));
  EXPECT_EQ(dir.read("reports/tree.txt"), "through root's");
  EXPECT_TRUE(S_ISLNK(statusOf(dir.file("reports/root-tree.txt")).st_mode));
}

TEST(OutputFileTest, ATrustedLinkToANameNotMadeYetHasTheFileMadeThere) {
  // As the system's open with O_CREAT would: the link stays, the file appears where it leads.
  // Root's own link is trusted for any user; as root, the test shows one to another user.
  bool root = ::geteuid() == 0;
  uid_t user = root ? kNobody : ::getuid();
  TempDir dir;
  dir.makeDirectories("reports");
  dir.link("absolute", dir.file("reports/tree.txt"));
  dir.link("relative", "reports/relative.txt");
  dir.link("missing-directory", dir.file("gone/tree.txt"));
  ASSERT_TRUE(writeOutput(dir.file("absolute"), "absolute", user));
  ASSERT_TRUE(writeOutput(dir.file("relative"), "relative", user));
  EXPECT_FALSE(writeOutput(dir.file("missing-directory"), "x", user));
  EXPECT_EQ(dir.read("reports/tree.txt"), "absolute");
  EXPECT_EQ(dir.read("reports/relative.txt"), "relative");
  for (const char* link : {"absolute", "relative", "missing-directory"}) {
    EXPECT_TRUE(S_ISLNK(statusOf(dir.file(link)).st_mode)) << link;
  }
  EXPECT_EQ(dir.listing(), "absolute missing-directory relative reports");
  EXPECT_EQ(dir.listing("reports"), "relative.txt tree.txt");
  // Somebody else's link that leads nowhere is still replaced, never followed.
  if (!plantLink(dir, "planted", dir.file("reports/planted.txt"))) return;
  ASSERT_TRUE(writeOutput(dir.file("planted"), "replaced", 0));
  EXPECT_TRUE(S_ISREG(statusOf(dir.file("planted")).st_mode));
  EXPECT_EQ(dir.listing("reports"), "relative.txt tree.txt");
}

TEST(OutputFileTest, ALinkOfAnotherUserOnTheWayFailsTheWrite) {
  TempDir dir;
  dir.write("secret/tree.txt", "precious");
  dir.makeDirectories("home/real");
  if (!plantLink(dir, "home/reports", dir.file("secret"))) GTEST_SKIP() << "needs root";
  dir.link("mine", "home/reports");  // trusted, but it leads through the planted one
  dir.link("last", dir.file("mine/tree.txt"));
  dir.link("good", "home/real");
  dir.link("absolute", dir.file("home/real"));
  dir.link("home/real/up", "..");
  struct Case {
    std::string path;
    std::string lands;  ///< where the text must land, "" when the write must fail
  } cases[] = {
      {"home/reports/tree.txt", ""},
      {"home/reports/../tree.txt", ""},
      {"mine/tree.txt", ""},
      {"last", ""},
      {"good/tree.txt", "home/real/tree.txt"},
      {"absolute/tree.txt", "home/real/tree.txt"},
      {"good/../tree.txt", "home/tree.txt"},  // ".." leaves the directory the link led to
      {"good/up/real/up/tree.txt", "home/tree.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeOutput(dir.file(c.path), c.path, 0), !c.lands.empty()) << c.path;
    if (!c.lands.empty()) {
      EXPECT_EQ(dir.read(c.lands), c.path);
    }
    EXPECT_EQ(dir.read("secret/tree.txt"), "precious") << c.path;
    EXPECT_EQ(dir.listing("secret"), "tree.txt") << c.path;
  }
  EXPECT_EQ(dir.listing(), "absolute good home last mine secret");
}

TEST(OutputFileTest, WalksEverySpellingOfAPathAsTheSystemDoes) {
  TempDir dir;
  dir.makeDirectories("sub");
  dir.link("loop-a", "loop-b");
  dir.link("loop-b", "loop-a");
  dir.link("to-sub", "sub");
  // A chain of links, each to the next, the last to the directory.
  const int kLongest = 41;
  for (int i = 0; i < kLongest; ++i) {
    dir.link("chain" + std::to_string(i),
             i + 1 < kLongest ? "chain" + std::to_string(i + 1) : "sub");
  }
  struct Case {
    std::string path;  ///< relative to the directory
    bool written;
  } cases[] = {
      {"sub//out.txt", true},       {"./sub/./out.txt", true},
      {"sub/../sub/out.txt", true}, {"to-sub/../sub/out.txt", true},
      {"to-sub//out.txt", true},    {"out.txt/", false},
      {"sub/out.txt/", false},      {"sub/out.txt/.", false},
      {"to-sub/", false},           {"sub/.", false},
      {"to-sub/..", false},         {"loop-a/out.txt", false},
      {"chain1/out.txt", true},   // 40 links, as many as the system follows
      {"chain0/out.txt", false},  // 41
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeOutput(dir.file(c.path), "x"), c.written) << c.path;
  }
  struct stat ignored {};
  EXPECT_EQ(::stat(dir.file("chain1").c_str(), &ignored), 0) << "the system agrees";
  EXPECT_NE(::stat(dir.file("chain0").c_str(), &ignored), 0) << "the system agrees";
  EXPECT_EQ(dir.listing("sub"), "out.txt");
  // A trusted last link that cannot be followed fails the write, as it would the system's open.
  dir.link("slashed", "sub/out.txt/");
  for (const char* nowhere : {"slashed", "loop-a"}) {
    EXPECT_FALSE(writeOutput(dir.file(nowhere), nowhere)) << nowhere;
    EXPECT_TRUE(S_ISLNK(statusOf(dir.file(nowhere)).st_mode)) << nowhere;
  }
  EXPECT_EQ(dir.read("sub/out.txt"), "x");
  // With a relative path, the walk starts at the working directory.
  int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(dir.file("sub").c_str()), 0);
  bool written = writeOutput("relative.txt", "here");
  ASSERT_EQ(::fchdir(previous), 0);
  ::close(previous);
  EXPECT_TRUE(written);
  EXPECT_EQ(dir.read("sub/relative.txt"), "here");
}

TEST(OutputFileTest, WritesOnlyIntoTheIntendedDirectoryWhileADirectoryAndALinkAreSwapped) {
  // The user swaps a directory of theirs with a link of theirs to a directory they may not
  // write to, as fast as they can, while the privileged tool writes into the first.
  TempDir dir;
  dir.makeDirectories("secret");
  dir.makeDirectories("home/reports");
  uid_t trusted = ::getuid();
  if (!plantLink(dir, "home/swap", dir.file("secret"))) {
    if (trusted + 1 == 0) GTEST_SKIP();
    dir.link("home/swap", dir.file("secret"));
    trusted += 1;  // then the test's own link counts as somebody else's
  }
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    std::string reports = dir.file("home/reports"), swap = dir.file("home/swap");
    while (!stop) ::renameat2(AT_FDCWD, reports.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int written = 0;
  for (int i = 0; i < 2000; ++i)
    written += writeOutput(dir.file("home/reports/tree.txt"), "t", trusted);
  stop = true;
  swapper.join();
  EXPECT_EQ(dir.read("secret/tree.txt"), "<missing>");
  EXPECT_EQ(dir.listing(), "home secret");
  // It did write, every time the directory was in place, and nothing else is left.
  EXPECT_GT(written, 0);
  std::string real =
      S_ISDIR(statusOf(dir.file("home/reports")).st_mode) ? "home/reports" : "home/swap";
  EXPECT_EQ(dir.read(real + "/tree.txt"), "t");
  EXPECT_EQ(dir.listing(real), "tree.txt");
  EXPECT_EQ(dir.listing("secret"), "");
}

TEST(OutputFileTest, ASignalThatEndsTheRunRemovesTheNewFileFirst) {
  TempDir dir;
  dir.write("out.txt", "old");
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    int status = statusOfChild([&] {
      ::prctl(PR_SET_DUMPABLE, 0);  // SIGQUIT leaves no core
      std::unique_ptr<OutputFile> file = openOutputFile(dir.file("out.txt"), ::getuid());
      if (file == nullptr || !file->write(std::string(100000, 'n'))) return 2;
      ::kill(::getpid(), signal);
      return 3;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << strsignal(signal) << ": status " << status;
    EXPECT_EQ(dir.listing(), "out.txt") << strsignal(signal);
    EXPECT_EQ(dir.read("out.txt"), "old");
  }
  // A signal the run ignores (nohup) stays ignored while the file is written.
  int status = statusOfChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    std::unique_ptr<OutputFile> file = openOutputFile(dir.file("out.txt"), ::getuid());
    if (file == nullptr || !file->write("new")) return 2;
    ::kill(::getpid(), SIGHUP);
    return file->commit() ? 0 : 4;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dir.read("out.txt"), "new");
  // Afterwards, the signals are as they were.
  ASSERT_TRUE(writeOutput(dir.file("out.txt"), "again"));
  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  EXPECT_EQ(dir.listing(), "out.txt");
}

TEST(OutputFileTest, AFileSizeLimitFailsTheWriteAndLeavesTheOldFile) {
  TempDir dir;
  dir.write("out.txt", "old");
  int status = statusOfChild([&] {
    guardStandardDescriptors();
    rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return writeOutput(dir.file("out.txt"), std::string(5000, 'b')) ? 3 : 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dir.listing(), "out.txt");
  EXPECT_EQ(dir.read("out.txt"), "old");
}

TEST(OutputFileTest, StaysInTheDirectoryItOpenedWhenThePathIsSwapped) {
  // A user who can rename the directory of the path cannot redirect the write: everything after
  // the first look-up happens relative to the directory that was opened.
  TempDir dir;
  dir.makeDirectories("place");
  std::unique_ptr<OutputFile> file = openOutputFile(dir.file("place/out.txt"), ::getuid());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(::rename(dir.file("place").c_str(), dir.file("moved").c_str()), 0);
  dir.makeDirectories("place");
  ASSERT_TRUE(file->write("stays") && file->commit());
  EXPECT_EQ(dir.read("moved/out.txt"), "stays");
  EXPECT_EQ(dir.read("place/out.txt"), "<missing>");
}

}  // namespace
}  // namespace parentry
