// The option set of one run and its parser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parentry {

/// What the parser decided when an argument ends the run (help, version, an unrecognised
/// option): the lines to print and the exit status. The driver acts on it.
struct RunEnd {
  std::string output;
  int status = 1;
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
  bool json = false;  ///< one JSON document instead of text
  std::optional<std::string> toFile;
  /// Only this process is shown: its chain of parents from the root, then its subtree.
  std::optional<int64_t> focusPid;
  bool arguments = false;  ///< each process line shows its argument vector
  bool ascii = false;      ///< the branches are drawn with ASCII characters

  /// The option words that "-o" refuses as its file name.
  static const std::array<std::string_view, 12>& availableArgs();

  /// Applies the arguments left to right; position 0 is never examined. Stops at the first
  /// argument that ends the run, which `runEnd()` then describes.
  void setArgs(std::span<const std::string> args);

  /// Ends the run with the help text and status 1.
  void printHelp();

  /// Set once an argument has ended the run; nothing after it was looked at.
  const std::optional<RunEnd>& runEnd() const { return runEnd_; }

 private:
  void chooseOutputFile(std::span<const std::string> args, size_t position);
  /// Takes the pid after "--pid" at `position`; returns the position of the last element used.
  size_t choosePid(std::span<const std::string> args, size_t position);

  std::optional<RunEnd> runEnd_;
};

}  // namespace parentry
