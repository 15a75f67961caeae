// The table of options against what is made from it (the help) and what is written by hand about
// it (the manual page, the README).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/arg_manager.h"

namespace parentry {
namespace {

// Reads a file of the source tree whole, as bytes. One that cannot be opened gives an empty string
// and no error of its own; that shows up later, when a caller looks for a heading and does not
// find it.
std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(PARENTRY_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// getline drops the newline, so "a\nb" and "a\nb\n" both give two lines, and empty text gives
// none. Whether a text ends in a newline has to be checked on the text itself.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Every word and alias of the table.
std::set<std::string> tableWords() {
  std::set<std::string> words;
  for (const Option& option : ArgManager::options()) {
    words.emplace(option.word);
    // An empty alias means none. Inserted, it would be a word that no page can name, and the
    // comparisons with this set would fail.
    if (!option.alias.empty()) words.emplace(option.alias);
  }
  return words;
}

/// The option words in `text`, a piece of the manual page, where roff writes "-" as "\-".
std::vector<std::string> manualPageWords(const std::string& text) {
  // The character before a word may be neither a backslash nor a lower-case letter, so the dash
  // inside "read\-only" starts no word, while the "B" of "\fB\-o" may stand there. Group 2 is the
  // word without that character; its tail takes letters and further "\-", so "\-\-json\-lines" is
  // one match.
  static const std::regex kWord(R"((^|[^\\a-z])((\\-){1,2}[a-z]([a-z]|\\-)*))");
  std::vector<std::string> words;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), kWord);
       match != std::sregex_iterator(); ++match) {
    words.push_back(std::regex_replace((*match)[2].str(), std::regex(R"(\\-)"), "-"));
  }
  return words;
}

/// The lines of the manual page's section `name`, up to the next one.
std::vector<std::string> manualPageSection(const std::string& name) {
  std::vector<std::string> lines = linesOf(sourceFile("docs/parentry.8.in"));
  auto start = std::find(lines.begin(), lines.end(), ".SH " + name);
  EXPECT_NE(start, lines.end()) << "the manual page has no section " << name;
  // EXPECT_NE only records the failure and goes on, and start + 1 must not step past the end.
  if (start == lines.end()) return {};
  auto end = std::find_if(start + 1, lines.end(),
                          [](const std::string& line) { return line.starts_with(".SH "); });
  return {start + 1, end};
}

TEST(OptionTableTest, TheHelpListsTheOptionsOfTheTableInItsOrder) {
  std::vector<std::string> lines = linesOf(ArgManager::helpText());
  size_t line = 0;
  for (const Option& option : ArgManager::options()) {
    if (!option.inHelp) continue;
    ASSERT_LT(line, lines.size()) << option.word;
    std::string named(option.word);
    if (!option.valueName.empty()) named += " " + std::string(option.valueName);
    // The subtraction is unsigned and relies on the table's own check that word and value name
    // stay under 17 characters together. "-o <filename>" has 13, so four spaces must follow.
    EXPECT_EQ(lines[line].substr(0, 17), named + std::string(17 - named.size(), ' '));
    EXPECT_EQ(lines[line].substr(17), option.description) << "in the eighteenth column";
    ++line;
  }
  EXPECT_EQ(line, lines.size());
  EXPECT_TRUE(ArgManager::helpText().ends_with('\n'));
  EXPECT_EQ(ArgManager::helpText().find(" -h "), std::string::npos);
  EXPECT_EQ(ArgManager::helpText().find("--help"), std::string::npos);
}

TEST(OptionTableTest, TheEightOriginalLinesOfTheHelpStayAsTheyWere) {
  // What users and their scripts have always read: new options come after these.
  EXPECT_TRUE(ArgManager::helpText().starts_with(
      "--nocolor        Do not color code items in output\n"
      "--timeline       Sort and print all processes by their creation timestamp (Non-Tree "
      "Mode)\n"
      "--timestamps     Include process timestamps\n"
      "--standard       Print the standard Unix tree instead of Parentry\n"
      "--sources        Print the source of where each processes parent came from\n"
      "--nonetwork      Do not print network connection\n"
      "--version        Print the Parentry version number\n"
      "-o <filename>    Output to file\n"));
}

TEST(OptionTableTest, EveryWordIsOneOptionAndOnlyTheHelpIsNotRefusedAsAFileName) {
  size_t spelled = 0;
  for (const Option& option : ArgManager::options()) {
    EXPECT_TRUE(option.word.starts_with('-')) << option.word;
    // A row must have either a field to flip or a handler to call, not both and not neither.
    EXPECT_EQ(option.flips != nullptr, option.takes == nullptr) << option.word;
    EXPECT_TRUE(option.flips == nullptr || option.value == OptionValue::kNone) << option.word;
    EXPECT_EQ(option.valueName.empty(), option.value == OptionValue::kNone) << option.word;
    spelled += option.alias.empty() ? 1u : 2u;
  }
  std::set<std::string> all = tableWords();
  // The set swallows repeats, the count does not. With 17 rows of one word and "--help" with its
  // alias both are 19; if one of those words repeated another, the set would hold 18.
  EXPECT_EQ(all.size(), spelled) << "a word names two options";
  std::span<const std::string_view> refused = ArgManager::availableArgs();
  std::set<std::string> refusedWords(refused.begin(), refused.end());
  std::set<std::string> accepted;
  std::set_difference(all.begin(), all.end(), refusedWords.begin(), refusedWords.end(),
                      std::inserter(accepted, accepted.end()));
  EXPECT_EQ(accepted, (std::set<std::string>{"--help", "-h"}));
  // The eight words that "-o" has always refused come first, in their order.
  std::vector<std::string> firstEight(refused.begin(), refused.begin() + 8);
  EXPECT_EQ(firstEight,
            (std::vector<std::string>{"--nocolor", "--timeline", "--timestamps", "--standard",
                                      "--sources", "--nonetwork", "--version", "-o"}));
}

TEST(OptionTableTest, TheManualPageDescribesEveryOptionOfTheTableAndNoOther) {
  std::string synopsis;
  // Each line gets its newline back, so that a word at the start of a line has a character before
  // it for the pattern to match.
  for (const std::string& line : manualPageSection("SYNOPSIS")) synopsis += line + "\n";
  std::vector<std::string> synopsisWords = manualPageWords(synopsis);
  EXPECT_EQ(std::set<std::string>(synopsisWords.begin(), synopsisWords.end()), tableWords());

  // The tag of each entry is the line after ".TP".
  std::vector<std::string> options = manualPageSection("OPTIONS");
  std::set<std::string> described;
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != ".TP") continue;
    for (const std::string& word : manualPageWords(options[i + 1])) described.insert(word);
  }
  EXPECT_EQ(described, tableWords());

  // The words that "-o" refuses, as the page lists them: from "one of the option words" to
  // "or missing".
  std::string refusal;
  bool inList = false;
  for (const std::string& line : options) {
    // The opening line is kept and the closing one is not, so words on the latter do not count.
    // Testing for the end second also keeps out a line that holds both phrases.
    if (line.find("one of the option words") != std::string::npos) inList = true;
    if (line.find("or missing") != std::string::npos) inList = false;
    if (inList) refusal += line + "\n";
  }
  std::span<const std::string_view> refused = ArgManager::availableArgs();
  // Compared as lists, not as sets: order and repeats count here.
  EXPECT_EQ(manualPageWords(refusal), std::vector<std::string>(refused.begin(), refused.end()));
}

TEST(OptionTableTest, TheReadmesTableOfOptionsNamesEveryOptionOfTheTableAndNoOther) {
  std::vector<std::string> lines = linesOf(sourceFile("README.md"));
  auto heading = std::find(lines.begin(), lines.end(), "## Options");
  ASSERT_NE(heading, lines.end());
  std::set<std::string> named;
  static const std::regex kWord("`(-{1,2}[a-z][a-z-]*)");
  for (auto line = heading + 1; line != lines.end() && !line->starts_with("## "); ++line) {
    if (!line->starts_with("| `-")) continue;
    // Only the first cell is searched, so an option mentioned in another one's description does
    // not count. A cell "`-o <filename>`" gives "-o": the pattern needs the backtick right before
    // the dash and stops at the space.
    std::string cell = line->substr(0, line->find(" |", 1));
    for (auto match = std::sregex_iterator(cell.begin(), cell.end(), kWord);
         match != std::sregex_iterator(); ++match) {
      named.insert((*match)[1].str());
    }
  }
  EXPECT_EQ(named, tableWords());
}

}  // namespace
}  // namespace parentry
