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
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

/// The option spelled `word`, or null.
const Option* optionNamed(std::string_view word) {
  for (const Option& option : ArgManager::options()) {
    if (word == option.word || (!option.alias.empty() && word == option.alias)) return &option;
  }
  return nullptr;
}

}  // namespace

ArgManager::ArgManager(std::span<const std::string> suppliedArgs) { setArgs(suppliedArgs); }

std::span<const std::string_view> ArgManager::availableArgs() {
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
    if (!arg.starts_with('-')) continue;
    const Option* option = optionNamed(arg);
    if (option == nullptr) {
      // Shown as it is, but unable to drive the terminal or forge a second line.
      runEnd_ = RunEnd{"Unidentified argument " + displayBytes(arg) + "\n", 1};
    } else if (option->flips != nullptr) {
      this->*option->flips = !(this->*option->flips);
    } else {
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
  if (position + 1 < args.size() &&
      std::find(refused.begin(), refused.end(), args[position + 1]) == refused.end()) {
    toFile = args[position + 1];
  } else {
    toFile = "tree_output.txt";
  }
  return position;
}

size_t ArgManager::choosePid(std::span<const std::string> args, size_t position) {
  // The word after "--pid" is its value, whatever it looks like: a process id from 1 up.
  if (position + 1 >= args.size()) {
    runEnd_ = RunEnd{"Missing pid after --pid\n", 1};
    return position;
  }
  const std::string& value = args[position + 1];
  std::optional<uint64_t> pid = parseDecimal(value);
  if (!pid || *pid < 1 || *pid > INT32_MAX) {
    runEnd_ = RunEnd{"Invalid pid " + displayBytes(value) + "\n", 1};
  } else {
    focusPid = static_cast<int64_t>(*pid);
  }
  return position + 1;
}

void ArgManager::printHelp() { runEnd_ = RunEnd{helpText(), 1}; }

}  // namespace parentry
