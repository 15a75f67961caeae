// The table of options: the parser, the help, the shells' completions (packaging/, made by
// parentry_completions) and the checks of the manual page and the README all read it. A new
// option is a row here, its field or handler in ArgManager, and its text in the manual page.
#include <algorithm>
#include <iterator>

#include "app/arg_manager.h"

namespace parentry {
namespace {

/// A switch: the option flips `field`.
constexpr Option flip(std::string_view word, bool ArgManager::*field,
                      std::string_view description) {
  return {.word = word,
          .description = description,
          .inHelp = true,
          .refusedAsFileName = true,
          .value = OptionValue::kNone,
          .flips = field};
}

// The help's column: every description starts in the eighteenth.
constexpr bool fitsTheHelp(const Option& option) {
  size_t width = option.word.size() + (option.valueName.empty() ? 0 : 1 + option.valueName.size());
  return !option.inHelp || width < 17;
}

}  // namespace

std::span<const Option> ArgManager::options() {
  // The eight lines of the original help come first, as they always were; "-o" and "--version"
  // are refused as a file name, "-h" and "--help" are not.
  static constexpr Option kOptions[] = {
      flip("--nocolor", &ArgManager::color, "Do not color code items in output"),
      flip("--timeline", &ArgManager::timelineMode,
           "Sort and print all processes by their creation timestamp (Non-Tree Mode)"),
      flip("--timestamps", &ArgManager::timestamps, "Include process timestamps"),
      flip("--standard", &ArgManager::standardMode,
           "Print the standard Unix tree instead of Parentry"),
      flip("--sources", &ArgManager::sources,
           "Print the source of where each processes parent came from"),
      flip("--nonetwork", &ArgManager::network, "Do not print network connection"),
      {.word = "--version",
       .description = "Print the Parentry version number",
       .inHelp = true,
       .refusedAsFileName = true,
       .takes = &ArgManager::showVersion},
      {.word = "-o",
       .valueName = "<filename>",
       .description = "Output to file",
       .inHelp = true,
       .refusedAsFileName = true,
       .value = OptionValue::kFileName,
       .takes = &ArgManager::chooseOutputFile},
      flip("--json", &ArgManager::json, "Print the output as one JSON document"),
      {.word = "--pid",
       .valueName = "<pid>",
       .description = "Print only that process, the chain of its parents and its subtree",
       .inHelp = true,
       .refusedAsFileName = true,
       .value = OptionValue::kPid,
       .takes = &ArgManager::choosePid},
      flip("--args", &ArgManager::arguments, "Include each process's arguments"),
      flip("--ascii", &ArgManager::ascii, "Draw the branches with ASCII characters"),
      {.word = "--match",
       .valueName = "<text>",
       .description =
           "Print only processes whose path or --args hold the text, their parents and subtrees",
       .inHelp = true,
       .refusedAsFileName = true,
       .value = OptionValue::kText,
       .takes = &ArgManager::chooseText},
      {.word = "--user",
       .valueName = "<user>",
       .description = "Print only processes of that user (name or uid), their parents and subtrees",
       .inHelp = true,
       .refusedAsFileName = true,
       .value = OptionValue::kUser,
       .takes = &ArgManager::chooseUser},
      {.word = "--port",
       .valueName = "<port>",
       .description = "Print only processes with a socket on that local port, their parents and "
                      "subtrees",
       .inHelp = true,
       .refusedAsFileName = true,
       .value = OptionValue::kPort,
       .takes = &ArgManager::choosePort},
      flip("--fold", &ArgManager::fold,
           "Draw sibling processes with the same path and nothing below them as one line"),
      flip("--json-lines", &ArgManager::jsonLines,
           "Print one JSON object a line for each process, launch job and unit"),
      {.word = "--help",
       .alias = "-h",
       .description = "Print the options",
       .takes = &ArgManager::showHelp},
  };
  static_assert(std::all_of(std::begin(kOptions), std::end(kOptions), fitsTheHelp));
  return kOptions;
}

}  // namespace parentry
