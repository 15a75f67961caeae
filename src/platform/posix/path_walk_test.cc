#include "platform/posix/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace parentry {
namespace {

struct stat linkStatus(const TempDir& dir, const std::string& name) {
  struct stat status {};
  EXPECT_EQ(::lstat(dir.file(name).c_str(), &status), 0) << name;
  return status;
}

TEST(PathWalkTest, ReadsALinkOnlyWhileItIsTheVeryLinkThatWasJudged) {
  // Between the look at a link (its owner judged) and the reading of its target, somebody may
  // put another link in its place, or one of theirs may take over its number: the target is
  // read only when the link still has the number and the owner it was judged by.
  TempDir dir;
  dir.link("a", "first/target");
  Descriptor directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const struct stat judged = linkStatus(dir, "a");
  EXPECT_EQ(readLinkAt(directory.get(), "a", judged), "first/target");

  struct stat anotherOwner = judged;
  anotherOwner.st_uid += 1;
  EXPECT_EQ(readLinkAt(directory.get(), "a", anotherOwner), std::nullopt) << "another owner";
  struct stat anotherNumber = judged;
  anotherNumber.st_ino += 1;
  EXPECT_EQ(readLinkAt(directory.get(), "a", anotherNumber), std::nullopt) << "another number";

  // Another link put in its place, with the same owner.
  dir.link("b", "second/target");
  ASSERT_EQ(::rename(dir.file("b").c_str(), dir.file("a").c_str()), 0);
  EXPECT_EQ(readLinkAt(directory.get(), "a", judged), std::nullopt) << "another link";
  EXPECT_EQ(readLinkAt(directory.get(), "a", linkStatus(dir, "a")), "second/target");
  EXPECT_EQ(readLinkAt(directory.get(), "missing", judged), std::nullopt);
}

}  // namespace
}  // namespace parentry
