/*
 * Turns the words of a command line into the settings of one run. setArgs walks the words once and
 * looks each dashed one up in the table that options() gives: a switch has its bool flipped, and
 * any other option runs its member function, which returns the position of the last word it used
 * so that the walk resumes after it. Help, version and unusable words leave a RunEnd in runEnd_,
 * which also stops the walk. The help text and the words refused as file names come from the same
 * table.
 */
#include "app/arg_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/version.h"
#include "text/decimal.h"
#include "text/utf8.h"

namespace parentry {
namespace {

/// The shortest decimal text that reads back as `value`. (Floating-point to_chars needs a newer
/// macOS than the tool supports.)
std::string shortestDecimal(double value) {
  char text[40];
  // Seventeen significant digits bring any finite double back exactly, so the last round is sure
  // to match; 0.7 already stops at one digit.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

/// The option spelled `word`, or null.
const Option* optionNamed(std::string_view word) {
  for (const Option& option : ArgManager::options()) {
    // An empty alias means there is none, so it must not match an empty word.
    if (word == option.word || (!option.alias.empty() && word == option.alias)) return &option;
  }
  return nullptr;
}

}  // namespace

ArgManager::ArgManager(std::span<const std::string> suppliedArgs) { setArgs(suppliedArgs); }

std::span<const std::string_view> ArgManager::availableArgs() {
  // Built on the first call and kept, so the returned span stays valid. Aliases are left out: "-o"
  // accepts one as its file name.
  static const std::vector<std::string_view> kWords = [] {
    std::vector<std::string_view> words;
    for (const Option& option : options()) {
      if (option.refusedAsFileName) words.push_back(option.word);
    }
    return words;
  }();
  return kWords;
}

const std::string& ArgManager::helpText() {
  static const std::string kHelp = [] {
    std::string help;
    for (const Option& option : options()) {
      if (!option.inHelp) continue;
      size_t start = help.size();
      help += option.word;
      if (!option.valueName.empty()) {
        help += ' ';
        help += option.valueName;
      }
      // Pads word and value name to 17 columns: "-o <filename>" takes 13 and gets 4 spaces.
      // Together they must not exceed 17, because the unsigned subtraction would wrap to a huge
      // count.
      help.append(17 - (help.size() - start), ' ');
      help += option.description;
      help += '\n';
    }
    return help;
  }();
  return kHelp;
}

void ArgManager::setArgs(std::span<const std::string> args) {
  for (size_t position = 1; position < args.size() && !runEnd_; ++position) {
    const std::string& arg = args[position];
    // Plain words are ignored, which is also why the walk can pass over the file name of "-o"
    // again.
    if (!arg.starts_with('-')) continue;
    const Option* option = optionNamed(arg);
    if (option == nullptr) {
      // Shown as it is, but unable to drive the terminal or forge a second line.
      runEnd_ = RunEnd{"Unidentified argument " + displayBytes(arg) + "\n", 1};
    } else if (option->flips != nullptr) {
      this->*option->flips = !(this->*option->flips);
    } else {
      // With "--pid 5" at position 1 this gives 2, and the loop's increment goes on to 3.
      position = (this->*option->takes)(args, position);
    }
  }
}

size_t ArgManager::showHelp(std::span<const std::string>, size_t position) {
  printHelp();
  return position;
}

size_t ArgManager::showVersion(std::span<const std::string>, size_t position) {
  runEnd_ = RunEnd{shortestDecimal(version) + "\n", 1};
  return position;
}

size_t ArgManager::chooseOutputFile(std::span<const std::string> args, size_t position) {
  // The following element is not consumed: the walk still visits it.
  std::span<const std::string_view> refused = availableArgs();
  // After "-o --sources" the default name is used and the walk then applies --sources; after "-o
  // -x" the file is "-x", and the walk still ends the run at "-x".
  if (position + 1 < args.size() &&
      std::find(refused.begin(), refused.end(), args[position + 1]) == refused.end()) {
    toFile = args[position + 1];
  } else {
    toFile = "tree_output.txt";
  }
  return position;
}

const std::string* ArgManager::valueAfter(std::span<const std::string> args, size_t position,
                                          std::string_view what) {
  // The word after the option is its value, whatever it looks like.
  if (position + 1 < args.size()) return &args[position + 1];
  // args[position] matched the table, so it is printed without displayBytes.
  runEnd_ = RunEnd{"Missing " + std::string(what) + " after " + args[position] + "\n", 1};
  return nullptr;
}

size_t ArgManager::choosePid(std::span<const std::string> args, size_t position) {
  const std::string* value = valueAfter(args, position, "pid");
  if (value == nullptr) return position;
  // A process id from 1 up.
  std::optional<uint64_t> pid = parseDecimal(*value);
  if (!pid || *pid < 1 || *pid > INT32_MAX) {
    runEnd_ = RunEnd{"Invalid pid " + displayBytes(*value) + "\n", 1};
  } else {
    filters.pids.push_back(static_cast<int64_t>(*pid));
  }
  return position + 1;
}

size_t ArgManager::chooseText(std::span<const std::string> args, size_t position) {
  const std::string* value = valueAfter(args, position, "text");
  if (value == nullptr) return position;
  filters.texts.push_back(*value);
  return position + 1;
}

size_t ArgManager::chooseUser(std::span<const std::string> args, size_t position) {
  const std::string* value = valueAfter(args, position, "user");
  if (value == nullptr) return position;
  // A name, or a user id in decimal digits.
  std::optional<uint64_t> uid = parseDecimal(*value);
  // Tells a number out of range from a name: "4294967296" is refused, while "1x" passes as a name.
  bool digits = !value->empty() && value->find_first_not_of("0123456789") == std::string::npos;
  if (value->empty() || (digits && (!uid || *uid > UINT32_MAX))) {
    runEnd_ = RunEnd{"Invalid user " + displayBytes(*value) + "\n", 1};
  } else {
    filters.users.push_back(*value);
  }
  return position + 1;
}

size_t ArgManager::choosePort(std::span<const std::string> args, size_t position) {
  const std::string* value = valueAfter(args, position, "port");
  if (value == nullptr) return position;
  std::optional<uint64_t> port = parseDecimal(*value);
  // Port 0 is accepted; 65535 is the highest.
  if (!port || *port > UINT16_MAX) {
    runEnd_ = RunEnd{"Invalid port " + displayBytes(*value) + "\n", 1};
  } else {
    filters.ports.push_back(static_cast<uint16_t>(*port));
  }
  return position + 1;
}

void ArgManager::printHelp() { runEnd_ = RunEnd{helpText(), 1}; }

}  // namespace parentry
