/*
 * Checks the quoting of shell words in two ways. A table compares the quoted form of single words
 * before any display escaping. A round trip then joins many words into one line, escapes that line
 * for display and lets a real /bin/sh split it again.
 */
#include "text/shell_words.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "text/utf8.h"

namespace parentry {
namespace {

std::string shellWord(std::string_view word) {
  std::string out;
  appendShellWord(out, word);
  return out;
}

TEST(ShellWordsTest, QuotesOnlyTheWordsThatAShellWouldReadOtherwise) {
  struct Case {
    std::string word;
    std::string shown;  // before escaping
  } cases[] = {
      {"/usr/bin/python3", "/usr/bin/python3"},
      {"--queue=mail,jobs", "--queue=mail,jobs"},
      {"user@host:50%+1", "user@host:50%+1"},
      {"caf\u00e9", "caf\u00e9"},  // shown as it is, and no space
      {"", "''"},
      {"/opt/my worker", "'/opt/my worker'"},
      {"it's", "'it'\"'\"'s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\slash'"},
      {"$HOME", "'$HOME'"},
      {"*.log", "'*.log'"},
      {"a;b", "'a;b'"},
      {"~root", "'~root'"},
      {"[kworker/0:1]", "'[kworker/0:1]'"},
      {"tab\there", "'tab\there'"},
      {"no\u00a0break", "'no\u00a0break'"},      // looks like a space
      {"zero\u200bwidth", "'zero\u200bwidth'"},  // shown escaped, with a backslash
  };
  for (const Case& c : cases) EXPECT_EQ(shellWord(c.word), c.shown) << c.word;
}

/// The words that /bin/sh reads from `line`, one per line of its output.
std::vector<std::string> readBackByAShell(const std::string& line) {
  int pipeEnds[2];
  EXPECT_EQ(::pipe(pipeEnds), 0);
  pid_t child = ::fork();
  // The line travels as $1, so the eval alone parses it. The `--` keeps a word with a leading dash
  // from being read as an option of set, and printf's %s prints backslashes untouched. If execl
  // fails, _exit(127) ends the child without running the test program's exit handlers, and the
  // status check below fails.
  if (child == 0) {
    ::dup2(pipeEnds[1], 1);
    ::close(pipeEnds[0]);
    ::execl("/bin/sh", "sh", "-c", "eval \"set -- $1\"; for w do printf '%s\\n' \"$w\"; done", "sh",
            line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[4096];
  // End of file comes only when every write end is closed, so the parent had to close its own
  // first. Reading before waitpid matters too: a child that fills the pipe would otherwise block
  // and never exit.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
  std::vector<std::string> words;
  // Each word ends in a newline, so an empty word shows as an empty line and still counts. A line
  // break inside a word would split it here, but the caller's escaping has already turned it into
  // \x0a.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

TEST(ShellWordsTest, AShellReadsTheShownLineBackIntoTheShownWords) {
  const std::vector<std::string> words = {"/opt/my worker",
                                          "-c",
                                          "import time; time.sleep(100)",
                                          "",
                                          "it's",
                                          "\"double\"",
                                          "back\\slash",
                                          "two\nlines",
                                          "\x1b]0;title\x07",
                                          "$(reboot)",
                                          "`id`",
                                          "a&b|c>d<e",
                                          "*",
                                          "?",
                                          "#not a comment",
                                          "!",
                                          "~",
                                          "{a,b}",
                                          "x=1",
                                          "\u202egnp.exe",
                                          "caf\u00e9",
                                          "'",
                                          "''",
                                          "\\'",
                                          "trailing\\"};
  std::string line;
  for (const std::string& word : words) {
    // An empty word still adds two quotes, so the line is empty only before the first word.
    if (!line.empty()) line += ' ';
    appendShellWord(line, word);
  }
  std::string shown = escapeForDisplay(line);
  // The shell gives back the escaped words, not the raw ones: back\slash is expected with its
  // backslash doubled, since single quotes keep both.
  std::vector<std::string> expected(words.size());
  std::transform(words.begin(), words.end(), expected.begin(), escapeForDisplay);
  EXPECT_EQ(readBackByAShell(shown), expected) << shown;
}

}  // namespace
}  // namespace parentry
