/*
 * Checks how a list of words becomes settings or the ending of a run. Most tests walk a table of
 * cases: they put a program path before the words, parse them, flatten the resulting fields into
 * one string with fieldsOf or filterFieldsOf, and compare it with the expected one. Two tests take
 * their words from the parser's own tables instead, so they follow those tables when options are
 * added.
 */
#include "app/arg_manager.h"

#include <gtest/gtest.h>

#include <sstream>

namespace parentry {
namespace {

// Refers to the string that helpText keeps for the whole program, so nothing is copied and the
// cases compare against the very text the parser returns.
const std::string& kHelp = ArgManager::helpText();

/// The fields in order, as one text: color timestamps standard sources timeline network file.
std::string fieldsOf(const ArgManager& args) {
  std::ostringstream text;
  text << args.color << args.timestamps << args.standardMode << args.sources << args.timelineMode
       << args.network << args.json << " " << args.toFile.value_or("<none>");
  return text.str();
}

// Switches flip, so a word given twice restores the default and a third time changes it again. The
// last "-o" wins. In "-o -o" the first refuses the second as its file name, and both fall back to
// the default name. None of these cases may end the run.
TEST(ArgManagerTest, AppliesArgumentsLeftToRight) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    std::string fields;
  } cases[] = {
      {{}, "1000110 <none>"},
      {{"--nocolor"}, "0000110 <none>"},
      {{"--nocolor", "--nocolor"}, "1000110 <none>"},
      {{"--nocolor", "--nocolor", "--nocolor"}, "0000110 <none>"},
      {{"--timeline"}, "1000010 <none>"},
      {{"--timeline", "--timeline"}, "1000110 <none>"},
      {{"--timestamps", "--standard", "--sources", "--nonetwork"}, "1111100 <none>"},
      {{"--json"}, "1000111 <none>"},
      {{"--json", "--json"}, "1000110 <none>"},
      {{"-o", "tree.txt"}, "1000110 tree.txt"},
      {{"-o"}, "1000110 tree_output.txt"},
      {{"-o", "--sources"}, "1001110 tree_output.txt"},
      {{"-o", "-o"}, "1000110 tree_output.txt"},
      {{"-o", "a.txt", "-o", "b.txt"}, "1000110 b.txt"},
      {{"-o", ""}, "1000110 "},
      {{"plain", "words", "", "--nocolor", "ignored"}, "0000110 <none>"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The parser starts at position 1, so without a program path the first word of the case would
    // be skipped.
    args.insert(args.begin(), "parentry");
    ArgManager parsed(args);
    EXPECT_EQ(fieldsOf(parsed), c.fields) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(parsed.runEnd()) << ::testing::PrintToString(c.args);
  }
}

TEST(ArgManagerTest, NeverExaminesTheFirstElement) {
  // Each word stands alone at position 0, where even --help and an unknown option must have no
  // effect.
  for (std::string first : {"--help", "-x", "--nocolor", ""}) {
    // The temporary vector may go after this statement, since the parser copies the words it keeps
    // into its own strings.
    ArgManager parsed(std::vector<std::string>{first});
    EXPECT_EQ(fieldsOf(parsed), "1000110 <none>");
    EXPECT_FALSE(parsed.runEnd());
  }
}

// The fields prove where the walk stopped: "--sources --version --nocolor" gives 1001110, with
// sources on but color untouched. "-o -h" both names the file "-h" and shows the help, because the
// walk visits that word again, whereas "--pid --help" consumes --help as a bad pid.
TEST(ArgManagerTest, EndsTheRunForHelpVersionUnrecognisedOptionsAndUnusableValues) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string fields;  // what was applied before the ending
  } cases[] = {
      {{"-h"}, kHelp, "1000110 <none>"},
      {{"--help"}, kHelp, "1000110 <none>"},
      {{"--nocolor", "--help", "--bogus"}, kHelp, "0000110 <none>"},
      {{"--bogus", "--help"}, "Unidentified argument --bogus\n", "1000110 <none>"},
      {{"--version"}, "0.7\n", "1000110 <none>"},
      {{"--sources", "--version", "--nocolor"}, "0.7\n", "1001110 <none>"},
      {{"-"}, "Unidentified argument -\n", "1000110 <none>"},
      {{"--NOCOLOR"}, "Unidentified argument --NOCOLOR\n", "1000110 <none>"},
      {{"-o=file"}, "Unidentified argument -o=file\n", "1000110 <none>"},
      {{"--nocolor=1"}, "Unidentified argument --nocolor=1\n", "1000110 <none>"},
      {{"-hv"}, "Unidentified argument -hv\n", "1000110 <none>"},
      {{"-o", "-h"}, kHelp, "1000110 -h"},
      {{"-o", "-x"}, "Unidentified argument -x\n", "1000110 -x"},
      {{"-o", "--help", "--version"}, kHelp, "1000110 --help"},
      // The word after --pid is its value, whatever it looks like: a pid from 1 up.
      {{"--pid"}, "Missing pid after --pid\n", "1000110 <none>"},
      {{"--nocolor", "--pid"}, "Missing pid after --pid\n", "0000110 <none>"},
      {{"--pid", ""}, "Invalid pid \n", "1000110 <none>"},
      {{"--pid", "abc"}, "Invalid pid abc\n", "1000110 <none>"},
      {{"--pid", "0"}, "Invalid pid 0\n", "1000110 <none>"},
      {{"--pid", "-5"}, "Invalid pid -5\n", "1000110 <none>"},
      {{"--pid", "+5"}, "Invalid pid +5\n", "1000110 <none>"},
      {{"--pid", " 5"}, "Invalid pid  5\n", "1000110 <none>"},
      {{"--pid", "5x"}, "Invalid pid 5x\n", "1000110 <none>"},
      {{"--pid", "2147483648"}, "Invalid pid 2147483648\n", "1000110 <none>"},
      {{"--pid", "99999999999999999999"}, "Invalid pid 99999999999999999999\n", "1000110 <none>"},
      {{"--pid", "--nocolor"}, "Invalid pid --nocolor\n", "1000110 <none>"},
      {{"--pid", "--help"}, "Invalid pid --help\n", "1000110 <none>"},
      {{"--pid", "1\x1b[2J"}, "Invalid pid 1\\x1b[2J\n", "1000110 <none>"},
      {{"--pid", "5", "--bogus"}, "Unidentified argument --bogus\n", "1000110 <none>"},
      // A filter without a usable value.
      {{"--match"}, "Missing text after --match\n", "1000110 <none>"},
      {{"--user"}, "Missing user after --user\n", "1000110 <none>"},
      {{"--port"}, "Missing port after --port\n", "1000110 <none>"},
      {{"--user", ""}, "Invalid user \n", "1000110 <none>"},
      {{"--user", "4294967296"}, "Invalid user 4294967296\n", "1000110 <none>"},
      {{"--port", "65536"}, "Invalid port 65536\n", "1000110 <none>"},
      {{"--port", "-1"}, "Invalid port -1\n", "1000110 <none>"},
      {{"--port", "http"}, "Invalid port http\n", "1000110 <none>"},
      {{"--port", ""}, "Invalid port \n", "1000110 <none>"},
      {{"--port", "\x1b[2J"}, "Invalid port \\x1b[2J\n", "1000110 <none>"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "parentry");
    ArgManager parsed(args);
    // This must be an ASSERT, as the lines below dereference the optional; a failure here leaves
    // the remaining cases unrun.
    ASSERT_TRUE(parsed.runEnd()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.runEnd()->output, c.output) << ::testing::PrintToString(c.args);
    // Help and version end with status 1 too, just like the errors.
    EXPECT_EQ(parsed.runEnd()->status, 1);
    EXPECT_EQ(fieldsOf(parsed), c.fields) << ::testing::PrintToString(c.args);
  }
}

TEST(ArgManagerTest, OTakesNoneOfTheOptionWordsAsItsFileName) {
  // The refused word is still parsed after "-o" and may itself end the run, for instance --pid
  // without a value, so only the file is checked.
  for (std::string_view word : ArgManager::availableArgs()) {
    ArgManager parsed(std::vector<std::string>{"parentry", "-o", std::string(word)});
    EXPECT_EQ(parsed.toFile, "tree_output.txt") << word;
  }
  // These are accepted as file names: -h and --help are options but not on the refused list, and
  // "--nocolors" shows that whole words are compared, not prefixes.
  for (std::string word : {"-h", "--help", "--nocolors", "-O", "-x"}) {
    ArgManager parsed(std::vector<std::string>{"parentry", "-o", word});
    EXPECT_EQ(parsed.toFile, word);
  }
}

TEST(ArgManagerTest, EverySwitchOfTheTableFlipsItsField) {
  for (const Option& option : ArgManager::options()) {
    // Options with a null flips take a value or end the run, and dereferencing that pointer to
    // member would be undefined.
    if (option.flips == nullptr) continue;
    ArgManager initial(std::vector<std::string>{"parentry"});
    ArgManager once(std::vector<std::string>{"parentry", std::string(option.word)});
    ArgManager twice(
        std::vector<std::string>{"parentry", std::string(option.word), std::string(option.word)});
    // Compared with a fresh parser rather than a fixed value, because the defaults differ: color
    // starts true, json false.
    EXPECT_NE(once.*option.flips, initial.*option.flips) << option.word;
    EXPECT_EQ(twice.*option.flips, initial.*option.flips) << option.word;
    EXPECT_FALSE(once.runEnd()) << option.word;
  }
}

/// The newer fields, as one text: arguments ascii, then the filters, kind by kind.
std::string filterFieldsOf(const ArgManager& args) {
  std::ostringstream text;
  // Pids, texts, users and ports print in that order whatever the command line's, so "--port 65535
  // --pid 3" reads "00 pid 3 port 65535"; within one kind the order given is kept. The brackets
  // make an empty text visible.
  text << args.arguments << args.ascii;
  for (int64_t pid : args.filters.pids) text << " pid " << pid;
  for (const std::string& match : args.filters.texts) text << " match [" << match << "]";
  for (const std::string& user : args.filters.users) text << " user " << user;
  for (uint16_t port : args.filters.ports) text << " port " << port;
  return text.str();
}

// Covers the largest pid, user id and port that are accepted, and leading zeros: "0042" is pid 42.
// In "-o --pid 5" the filter is refused as a file name and then parsed normally, taking 5 as its
// value.
TEST(ArgManagerTest, TakesTheArgumentsAsciiAndFilterOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string fields;
  } cases[] = {
      {{}, "00"},
      {{"--args"}, "10"},
      {{"--args", "--args"}, "00"},
      {{"--ascii"}, "01"},
      {{"--pid", "42"}, "00 pid 42"},
      {{"--pid", "0042", "--ascii"}, "01 pid 42"},
      {{"--pid", "1", "--pid", "7"}, "00 pid 1 pid 7"},  // each one counts
      {{"--pid", "2147483647"}, "00 pid 2147483647"},
      {{"-o", "--pid", "5"}, "00 pid 5"},
      // The word after a filter is its value, whatever it looks like.
      {{"--match", "nginx: worker"}, "00 match [nginx: worker]"},
      {{"--match", "--pid"}, "00 match [--pid]"},
      {{"--match", ""}, "00 match []"},
      {{"--match", "a", "--match", "b"}, "00 match [a] match [b]"},
      {{"--user", "www-data", "--user", "0"}, "00 user www-data user 0"},
      {{"--user", "4294967295"}, "00 user 4294967295"},
      {{"--user", "1x"}, "00 user 1x"},  // a name
      {{"--port", "443", "--port", "0"}, "00 port 443 port 0"},
      {{"--port", "65535", "--pid", "3"}, "00 pid 3 port 65535"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "parentry");
    ArgManager parsed(args);
    EXPECT_EQ(filterFieldsOf(parsed), c.fields) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(parsed.runEnd()) << ::testing::PrintToString(c.args);
  }
  // Every filter word must be on the refused list; the trailing "5" gives it a value that each of
  // the four accepts.
  for (const char* filter : {"--pid", "--match", "--user", "--port"}) {
    ArgManager filed(std::vector<std::string>{"parentry", "-o", filter, "5"});
    EXPECT_EQ(filed.toFile, "tree_output.txt") << filter;
  }
}

TEST(ArgManagerTest, EchoesAnUnrecognisedOptionSoThatItCannotDriveTheTerminal) {
  struct Case {
    std::string arg;
    std::string output;
  } cases[] = {
      {"--\x1b[2J", "Unidentified argument --\\x1b[2J\n"},
      {"-\x1b]0;title\x07", "Unidentified argument -\\x1b]0;title\\x07\n"},
      {"-a\nThis tool must be run as root",
       "Unidentified argument -a\\x0aThis tool must be run as root\n"},
      {"-\u202eexe.txt", "Unidentified argument -\\u202eexe.txt\n"},
      {"-\xff", "Unidentified argument -\uFFFD\n"},
  };
  for (const Case& c : cases) {
    ArgManager parsed(std::vector<std::string>{"parentry", c.arg});
    // Guards the dereference below.
    ASSERT_TRUE(parsed.runEnd());
    EXPECT_EQ(parsed.runEnd()->output, c.output);
  }
}

}  // namespace
}  // namespace parentry
