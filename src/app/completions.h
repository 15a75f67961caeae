// The shells' completions of the tool's options, made from its table of options. They are kept
// in packaging/ (installed from there) and a test checks that they are what the table makes;
// `parentry_completions DIR` writes them anew.
#pragma once

#include <string>

namespace parentry {

/// The bash completion (packaging/parentry.bash), for bash 3.2 as well.
std::string bashCompletion();
/// The zsh completion (packaging/_parentry).
std::string zshCompletion();
/// The fish completion (packaging/parentry.fish).
std::string fishCompletion();

/// Each completion with the name of its file in packaging/.
struct CompletionFile {
  const char* name;
  std::string (*make)();
};
inline constexpr CompletionFile kCompletionFiles[] = {
    {"parentry.bash", bashCompletion},
    {"_parentry", zshCompletion},
    {"parentry.fish", fishCompletion},
};

}  // namespace parentry
