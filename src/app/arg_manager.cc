#include "app/arg_manager.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/version.h"
#include "text/utf8.h"

namespace parentry {
namespace {

constexpr std::array<std::string_view, 12> kAvailableArgs = {
    "--nocolor", "--timeline",  "--timestamps", "-o",    "--standard", "--version",
    "--sources", "--nonetwork", "--json",       "--pid", "--args",     "--ascii",
};

constexpr std::string_view kHelp =
    "--nocolor        Do not color code items in output\n"
    "--timeline       Sort and print all processes by their creation timestamp (Non-Tree Mode)\n"
    "--timestamps     Include process timestamps\n"
    "--standard       Print the standard Unix tree instead of Parentry\n"
    "--sources        Print the source of where each processes parent came from\n"
    "--nonetwork      Do not print network connection\n"
    "--version        Print the Parentry version number\n"
    "-o <filename>    Output to file\n"
    "--json           Print the output as one JSON document\n"
    "--pid <pid>      Print only that process, the chain of its parents and its subtree\n"
    "--args           Include each process's arguments\n"
    "--ascii          Draw the branches with ASCII characters\n";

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

}  // namespace

ArgManager::ArgManager(std::span<const std::string> suppliedArgs) { setArgs(suppliedArgs); }

const std::array<std::string_view, 12>& ArgManager::availableArgs() { return kAvailableArgs; }

void ArgManager::setArgs(std::span<const std::string> args) {
  for (size_t position = 1; position < args.size() && !runEnd_; ++position) {
    const std::string& arg = args[position];
    if (!arg.starts_with('-')) continue;
    if (arg == "-h" || arg == "--help") {
      printHelp();
    } else if (arg == "--nocolor") {
      color = !color;
    } else if (arg == "--timestamps") {
      timestamps = !timestamps;
    } else if (arg == "--standard") {
      standardMode = !standardMode;
    } else if (arg == "--sources") {
      sources = !sources;
    } else if (arg == "--timeline") {
      timelineMode = !timelineMode;
    } else if (arg == "--nonetwork") {
      network = !network;
    } else if (arg == "--json") {
      json = !json;
    } else if (arg == "--args") {
      arguments = !arguments;
    } else if (arg == "--ascii") {
      ascii = !ascii;
    } else if (arg == "--pid") {
      position = choosePid(args, position);
    } else if (arg == "--version") {
      runEnd_ = RunEnd{shortestDecimal(version) + "\n", 1};
    } else if (arg == "-o") {
      chooseOutputFile(args, position);
    } else {
      // Shown as it is, but unable to drive the terminal or forge a second line.
      runEnd_ = RunEnd{"Unidentified argument " + displayBytes(arg) + "\n", 1};
    }
  }
}

void ArgManager::chooseOutputFile(std::span<const std::string> args, size_t position) {
  // The following element is not consumed: the walk still visits it.
  if (position + 1 < args.size() && std::find(kAvailableArgs.begin(), kAvailableArgs.end(),
                                              args[position + 1]) == kAvailableArgs.end()) {
    toFile = args[position + 1];
  } else {
    toFile = "tree_output.txt";
  }
}

size_t ArgManager::choosePid(std::span<const std::string> args, size_t position) {
  // The word after "--pid" is its value, whatever it looks like: a process id from 1 up.
  if (position + 1 >= args.size()) {
    runEnd_ = RunEnd{"Missing pid after --pid\n", 1};
    return position;
  }
  const std::string& value = args[position + 1];
  int32_t pid = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || pid < 1) {
    runEnd_ = RunEnd{"Invalid pid " + displayBytes(value) + "\n", 1};
  } else {
    focusPid = pid;
  }
  return position + 1;
}

void ArgManager::printHelp() { runEnd_ = RunEnd{std::string(kHelp), 1}; }

}  // namespace parentry
