#include "platform/posix/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/platform.h"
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

TEST(OutputFileTest, AnyValidNameWorksAndAFailureLeavesNothingBehind) {
  TempDir dir;
  std::string longest(255, 'n');
  ASSERT_TRUE(writeOutput(dir.file(longest), "fits"));
  EXPECT_EQ(dir.read(longest), "fits");
  ::unlink(dir.file(longest).c_str());

  dir.write("sub/keep.txt", "kept");
  for (std::string bad : {dir.file("missing/out.txt"), dir.file("sub"), dir.file("sub/"),
                          std::string(), dir.file(std::string(256, 'n')), dir.file("sub/.."),
                          dir.file(".")}) {
    EXPECT_FALSE(writeOutput(bad, "x")) << bad;
  }
  // Nothing committed: the temporary goes too.
  openOutputFile(dir.file("abandoned.txt"), ::getuid())->write("never committed");
  EXPECT_EQ(dir.listing(), "sub");
  EXPECT_EQ(dir.read("sub/keep.txt"), "kept");
}

TEST(OutputFileTest, WritesThroughDevicesAndFifosInsteadOfReplacingThem) {
  if (::access("/dev/null", W_OK) != 0) GTEST_SKIP() << "no /dev/null";
  ASSERT_TRUE(writeOutput("/dev/null", "gone"));
  EXPECT_TRUE(S_ISCHR(statusOf("/dev/null").st_mode)) << "/dev/null is still a device";
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(writeOutput("/dev/full", "no room")) << "ENOSPC is a failure";
    EXPECT_TRUE(S_ISCHR(statusOf("/dev/full").st_mode));
  }

  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    int fd = ::open(dir.file("fifo").c_str(), O_RDONLY);
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<size_t>(got));
    ::close(fd);
  });
  EXPECT_TRUE(writeOutput(dir.file("fifo"), "through the pipe"));
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(S_ISFIFO(statusOf(dir.file("fifo")).st_mode));
  EXPECT_EQ(dir.listing(), "fifo");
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
  ASSERT_TRUE(writeOutput(dir.file("to-null"), "to the device", me));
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
