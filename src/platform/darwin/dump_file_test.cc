#include "platform/darwin/dump_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace parentry {
namespace {

/// Writes `text` through a duplicate of `fd`, as the process the descriptor is handed to does.
void writeThroughDuplicate(int fd, const std::string& text) {
  int copy = ::dup(fd);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(::write(copy, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(copy);
}

TEST(DumpFileTest, IsARegularFileWithoutANameReadFromItsStart) {
  DumpFile file;
  ASSERT_TRUE(file.valid());
  struct stat status {};
  ASSERT_EQ(::fstat(file.fd(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_nlink, 0u) << "no name leads to it";
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_NE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0) << "no program it runs inherits it";
  EXPECT_EQ(file.contents(100), "") << "nothing written yet";

  // A dump larger than a pipe holds, written before anyone reads: the writer never waits.
  std::string dump;
  while (dump.size() < 300'000) dump += "\tpath = /Library/LaunchDaemons/com.example.plist\n";
  writeThroughDuplicate(file.fd(), dump);
  EXPECT_EQ(file.contents(1 << 20), dump);
  EXPECT_EQ(file.contents(1 << 20), dump) << "read again, from the start";
  EXPECT_EQ(file.contents(10), dump.substr(0, 10)) << "never more than asked";
}

TEST(DumpFileTest, EachHasAFileOfItsOwnAndGivesItsDescriptorBack) {
  int fd = -1;
  {
    DumpFile first;
    DumpFile second;
    ASSERT_TRUE(first.valid() && second.valid());
    writeThroughDuplicate(first.fd(), "one");
    EXPECT_EQ(second.contents(10), "");
    fd = first.fd();
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed with its object";
}

}  // namespace
}  // namespace parentry
