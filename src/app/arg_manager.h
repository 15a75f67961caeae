// The option set of one run and its parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parentry {

/// What the parser decided when an argument ends the run (help, version, an unrecognised
/// option): the lines to print and the exit status. The driver acts on it.
struct RunEnd {
  std::string output;
  int status = 1;
};

class ArgManager;

/// What the word after an option is, for the shells' completions.
enum class OptionValue : uint8_t {
  kNone,      ///< it takes no value
  kFileName,  ///< a file name, which may be left out
  kPid,
  kUser,  ///< a user name or id
  kPort,
  kText,
};

/// What the filters select: a process passes when, for each kind given, it passes one of that
/// kind (several of one kind widen the selection, several kinds narrow it).
struct Filters {
  std::vector<int64_t> pids;
  std::vector<std::string> texts;  ///< bytes the path (or, with --args, the arguments) holds
  std::vector<std::string> users;  ///< user names, or user ids in decimal
  std::vector<uint16_t> ports;     ///< local ports of TCP and UDP sockets

  bool any() const { return !pids.empty() || !texts.empty() || !users.empty() || !ports.empty(); }
  /// Whether only pids are given.
  bool pidsOnly() const { return !pids.empty() && texts.empty() && users.empty() && ports.empty(); }
};

/// One option of the command line: the one place that says how it is spelled, what it does,
/// how the help shows it and how the shells complete it.
struct Option {
  std::string_view word;
  std::string_view alias;        ///< a second word for the same option, or empty
  std::string_view valueName;    ///< shown after the word in the help ("<filename>"), or empty
  std::string_view description;  ///< the help line's text, and the completions'
  bool inHelp;                   ///< whether the help lists it
  bool refusedAsFileName;        ///< one of availableArgs(): "-o" does not take it as its file
  OptionValue value;
  /// The switch it flips; null for an option that takes a value or ends the run.
  bool ArgManager::*flips;
  /// For the others: acts on the option at `position` and returns the position of the last
  /// element it used.
  size_t (ArgManager::*takes)(std::span<const std::string> args, size_t position);
};

class ArgManager {
 public:
  /// Starts from the initial values and applies `suppliedArgs` (program path first).
  explicit ArgManager(std::span<const std::string> suppliedArgs);

  bool color = true;
  bool timestamps = false;
  bool standardMode = false;
  bool sources = false;
  bool timelineMode = true;  ///< true prints a tree, false the timeline
  bool network = true;
  bool json = false;       ///< one JSON document instead of text
  bool jsonLines = false;  ///< one JSON object a line instead of text (it wins over "json")
  std::optional<std::string> toFile;
  /// Only the selected processes are shown, each with its chain of parents from the root and its
  /// subtree.
  Filters filters;
  bool arguments = false;  ///< each process line shows its argument vector
  bool ascii = false;      ///< the branches are drawn with ASCII characters
  bool fold = false;       ///< identical childless siblings are drawn as one line

  /// Every option, in the order of the help (those it does not list last).
  static std::span<const Option> options();
  /// The option words that "-o" refuses as its file name.
  static std::span<const std::string_view> availableArgs();
  /// The help: one line for each option it lists, the description in the eighteenth column.
  static const std::string& helpText();

  /// Applies the arguments left to right; position 0 is never examined. Stops at the first
  /// argument that ends the run, which `runEnd()` then describes.
  void setArgs(std::span<const std::string> args);

  /// Ends the run with the help text and status 1.
  void printHelp();

  /// Set once an argument has ended the run; nothing after it was looked at.
  const std::optional<RunEnd>& runEnd() const { return runEnd_; }

 private:
  size_t showHelp(std::span<const std::string> args, size_t position);
  size_t showVersion(std::span<const std::string> args, size_t position);
  size_t chooseOutputFile(std::span<const std::string> args, size_t position);
  size_t choosePid(std::span<const std::string> args, size_t position);
  size_t chooseText(std::span<const std::string> args, size_t position);
  size_t chooseUser(std::span<const std::string> args, size_t position);
  size_t choosePort(std::span<const std::string> args, size_t position);
  /// The word after the option at `position`, or null (with the line that says it is missing).
  const std::string* valueAfter(std::span<const std::string> args, size_t position,
                                std::string_view what);

  std::optional<RunEnd> runEnd_;
};

}  // namespace parentry
