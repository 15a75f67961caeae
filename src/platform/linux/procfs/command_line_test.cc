/*
 * Checks how the text of a command line becomes arguments, from plain splitting up to reading
 * files. The first test hands literal texts to commandLineArguments. The second builds a small
 * /proc tree in a temporary directory and goes through readCommandLine, where the start time in
 * stat decides whether cmdline is read at all. The last goes through readArguments with long
 * texts, to tell those that are cut from those that are merely padded.
 */
#include "platform/linux/procfs/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/posix/descriptor.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Strings = std::vector<std::string>;

TEST(CommandLineTest, SplitsAtTheNulsAsTheKernelWritesThem) {
  struct Case {
    std::string_view text;
    Strings arguments;
  } cases[] = {
      {"/bin/sleep\0"
       "1000\0"sv,
       {"/bin/sleep", "1000"}},
      {"a\0\0b\0"sv, {"a", "", "b"}},  // an empty argument inside
      {"\0"sv, {""}},                  // one empty argument
      {"\0a\0"sv, {"", "a"}},
      {"nginx: worker process\0"sv, {"nginx: worker process"}},          // rewritten in place
      {"sshd: alice [priv]\0\0\0\0\0\0\0\0"sv, {"sshd: alice [priv]"}},  // and padded
      {"a\0\0"sv, {"a"}},  // an empty last argument is not seen
      {"title without its NUL"sv, {"title without its NUL"}},
      {"a\0b"sv, {"a", "b"}},
      {"\xff\x1b[2J\0\xe2\x80\xae\0"sv, {"\xff\x1b[2J", "\xe2\x80\xae"}},  // raw bytes
      {""sv, {}},                                                          // a kernel thread
  };
  for (const Case& c : cases) {
    // With `more` left false, ending NULs are dropped until one is left: the padded sshd title
    // loses seven of its eight, while a lone NUL stays and gives one empty argument.
    ArgumentText arguments = commandLineArguments(c.text);
    EXPECT_EQ(arguments.words(), c.arguments) << ::testing::PrintToString(std::string(c.text));
    EXPECT_FALSE(arguments.cut);
  }
}

/// A stat line that says the process started at `ticks`.
std::string statLine(uint64_t ticks) {
  // Holds fields 1 to 4; the loop adds zeros for fields 5 to 21, so the ticks land in field 22,
  // the start time.
  std::string line = "42 (x) S 1";
  for (int field = 5; field < 22; ++field) line += " 0";
  return line + " " + std::to_string(ticks) + " 0 0\n";
}

TEST(CommandLineTest, ReadsOnlyWhileThePidIsStillTheSnapshotsProcess) {
  TempDir proc;
  proc.write("42/stat", statLine(250));
  proc.write("42/cmdline", std::string("/opt/x\0--flag\0"sv));
  proc.write("43/stat", statLine(250));  // no cmdline
  proc.write("44/cmdline", std::string("no stat\0"sv));
  Descriptor root(::open(proc.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(readCommandLine(root.get(), 42, 250), commandLineArguments("/opt/x\0--flag\0"sv));
  EXPECT_EQ(readCommandLine(root.get(), 42, 250)->words(), (Strings{"/opt/x", "--flag"}));
  EXPECT_EQ(readCommandLine(root.get(), 42, 251), std::nullopt) << "another process by now";
  // 43 passes the start time check but has no cmdline to open; 44 fails that check for want of a
  // stat; 45 has no directory.
  EXPECT_EQ(readCommandLine(root.get(), 43, 250), std::nullopt);
  EXPECT_EQ(readCommandLine(root.get(), 44, 250), std::nullopt);
  EXPECT_EQ(readCommandLine(root.get(), 45, 250), std::nullopt);
}

/// The arguments that readArguments() reads of a cmdline file holding `text`.
std::optional<ArgumentText> readFrom(const std::string& text) {
  TempDir proc;
  proc.write("42/cmdline", text);
  Descriptor process(::open((proc.path() + "/42").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return readArguments(process.get());
}

TEST(CommandLineTest, OnlyTheKeptPartIsReadAndWhatIsBeyondItIsMarked) {
  // The NUL after each argument counts towards the kept size: "x" and its NUL take 2 bytes, which
  // leaves 4093 of the 4095 for the y's. Where the first read ends in a NUL, moreThanPadding reads
  // on: it meets the "z" after 5000 NULs, but finds only NULs behind the title up to its limit.
  std::string a4095(4095, 'a');
  struct Case {
    const char* name;
    std::string text;
    Strings kept;
    bool cut;
  } cases[] = {
      {"within the bound", a4095 + '\0', {a4095}, false},
      {"a megabyte, one argument",
       std::string(kMostCommandLineBytes + 100, 'b'),
       {std::string(4095, 'b')},
       true},
      {"many words", "x\0"s + std::string(8192, 'y') + '\0', {"x", std::string(4093, 'y')}, true},
      {"a rewritten title padded with a megabyte of NULs",
       "title\0"s + std::string(1 << 20, '\0'),
       {"title"},
       false},
      {"padding, then more", a4095 + std::string(5000, '\0') + "z", Strings(1, a4095), true},
      {"half a million empty arguments", std::string(524288, '\0') + "end", Strings(4096, ""),
       true},
  };
  for (const Case& c : cases) {
    std::optional<ArgumentText> arguments = readFrom(c.text);
    ASSERT_TRUE(arguments) << c.name;
    EXPECT_EQ(arguments->words(), c.kept) << c.name;
    EXPECT_EQ(arguments->cut, c.cut) << c.name;
  }
}

}  // namespace
}  // namespace parentry
