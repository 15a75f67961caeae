/*
 * Exercises writeFileAtomically() on real files, with a TempDir for each test. Results are read
 * back from disk, and directory listings are compared to catch unexpected names. The umask and the
 * working directory belong to the whole process, so the tests that change them put them back.
 */
#include "platform/posix/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fake/temp_dir.h"

namespace parentry {
namespace {

TEST(AtomicFileTest, CreatesAndReplacesTheTargetWhole) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("out.txt"), "first version, longer"));
  EXPECT_EQ(dir.read("out.txt"), "first version, longer");
  // The second text is shorter on purpose: overwriting in place without truncating would leave
  // "secondversion, longer".
  ASSERT_TRUE(writeFileAtomically(dir.file("out.txt"), "second"));
  EXPECT_EQ(dir.read("out.txt"), "second");
  ASSERT_TRUE(writeFileAtomically(dir.file("empty.txt"), ""));
  EXPECT_EQ(dir.read("empty.txt"), "");
  EXPECT_EQ(dir.listing(), "empty.txt out.txt");
  // The file gets the usual mode of a new file, not the private mode of the temporary.
  struct stat info{};
  ASSERT_EQ(::stat(dir.file("out.txt").c_str(), &info), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, this expects 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicFileTest, ResolvesARelativePathAgainstTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  bool written = writeFileAtomically("relative.txt", "here");
  // Goes back before the assertion, which would otherwise leave the test inside the temporary
  // directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(dir.read("relative.txt"), "here");
}

TEST(AtomicFileTest, FailsWithoutLeavingATemporaryFile) {
  TempDir dir;
  dir.write("sub/keep.txt", "kept");
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/out.txt"), "x"));
  // Fails only at the rename, after the temporary was written, so this case exercises its removal.
  // The next two have an empty name and fail before one is made.
  EXPECT_FALSE(writeFileAtomically(dir.file("sub"), "x"));   // a directory of that name
  EXPECT_FALSE(writeFileAtomically(dir.file("sub/"), "x"));
  EXPECT_FALSE(writeFileAtomically("", "x"));
  EXPECT_EQ(dir.listing(), "sub");
  EXPECT_EQ(dir.read("sub/keep.txt"), "kept");
}

TEST(AtomicFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  dir.write("target.txt", "precious");
  std::filesystem::create_symlink(dir.file("target.txt"), dir.path() / "link.txt");
  ASSERT_TRUE(writeFileAtomically(dir.file("link.txt"), "new"));
  EXPECT_EQ(dir.read("target.txt"), "precious");
  EXPECT_EQ(dir.read("link.txt"), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "link.txt"));
}

}  // namespace
}  // namespace parentry
