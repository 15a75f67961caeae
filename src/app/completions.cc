#include "app/completions.h"

#include <string_view>

#include "app/arg_manager.h"

namespace parentry {
namespace {

constexpr std::string_view kMadeBy =
    "Made from the tool's table of options (src/app/option_table.cc)\n"
    "# by parentry_completions: do not edit.";

/// An option that neither flips a switch nor takes a value ends the run (help, version).
bool endsTheRun(const Option& option) {
  return option.flips == nullptr && option.value == OptionValue::kNone;
}

/// `text` inside single quotes for a POSIX shell (zsh): each quote as '\''.
std::string singleQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

/// What bash offers after an option that takes a value; empty for one whose value it cannot
/// guess.
std::string_view bashValues(OptionValue value) {
  switch (value) {
    case OptionValue::kFileName:
      return "    compopt -o filenames 2>/dev/null\n"
             "    _parentry_reply < <(compgen -f -- \"$current\")\n";
    case OptionValue::kPid:
      return "    _parentry_reply < <(compgen -W \"$(ps -A -o pid= 2>/dev/null)\" -- "
             "\"$current\")\n";
    case OptionValue::kUser:
      return "    _parentry_reply < <(compgen -u -- \"$current\")\n";
    case OptionValue::kNone:
    case OptionValue::kPort:
    case OptionValue::kText:
      break;
  }
  return "    COMPREPLY=()\n";
}

/// The value part of the words that describe an option to zsh's _arguments.
std::string_view zshValue(OptionValue value) {
  switch (value) {
    case OptionValue::kFileName:
      return "::file:_files";  // it may be left out
    case OptionValue::kPid:
      return ":process id:_pids";
    case OptionValue::kUser:
      return ":user:_users";
    case OptionValue::kPort:
      return ":port: ";  // a message, no words to offer
    case OptionValue::kText:
      return ":text: ";
    case OptionValue::kNone:
      break;
  }
  return "";
}

/// The arguments of fish's `complete` for an option's value.
std::string_view fishValue(OptionValue value) {
  switch (value) {
    case OptionValue::kFileName:
      return " -r -F";
    case OptionValue::kPid:
      return " -x -a '(__fish_complete_pids)'";
    case OptionValue::kUser:
      return " -x -a '(__fish_complete_users)'";
    case OptionValue::kPort:
    case OptionValue::kText:
      return " -x";  // a value, but none to offer
    case OptionValue::kNone:
      break;
  }
  return "";
}

/// The fish spelling of `word`: -l for a long option, -o for a word of one dash.
std::string fishWord(std::string_view word) {
  if (word.starts_with("--")) return " -l " + std::string(word.substr(2));
  return " -o " + std::string(word.substr(1));
}

/// `text` inside single quotes for fish, which takes \' and \\ there.
std::string fishQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string bashCompletion() {
  std::string out = "# bash completion for parentry. ";
  out += kMadeBy;
  out +=
      "\n# Written for bash 3.2 as well (macOS's /bin/bash): no mapfile.\n"
      "\n"
      "# COMPREPLY set to the lines of standard input, one word each (file names may hold "
      "spaces).\n"
      "_parentry_reply() {\n"
      "  local word\n"
      "  COMPREPLY=()\n"
      "  while IFS= read -r word; do COMPREPLY+=(\"$word\"); done\n"
      "}\n"
      "\n"
      "_parentry() {\n"
      "  local current=${COMP_WORDS[COMP_CWORD]}\n"
      "  local previous=${COMP_WORDS[COMP_CWORD - 1]}\n"
      "  case $previous in\n";
  for (const Option& option : ArgManager::options()) {
    if (option.value == OptionValue::kNone) continue;
    out += "  ";
    out += option.word;
    out += ")\n";
    out += bashValues(option.value);
    out += "    return\n    ;;\n";
  }
  out += "  esac\n  _parentry_reply < <(compgen -W \"";
  // The words, on lines of about 90 columns at most.
  size_t column = out.size() - out.rfind('\n');
  bool first = true;
  for (const Option& option : ArgManager::options()) {
    for (std::string_view word : {option.word, option.alias}) {
      if (word.empty()) continue;
      if (!first && column + 1 + word.size() > 90) {
        out += "\n   ";
        column = 3;
      }
      if (!first) out += ' ';
      out += word;
      column += word.size() + (first ? 0 : 1);
      first = false;
    }
  }
  out +=
      "\" -- \"$current\")\n"
      "}\n"
      "complete -F _parentry parentry\n";
  return out;
}

std::string zshCompletion() {
  std::string out = "#compdef parentry\n# zsh completion for parentry. ";
  out += kMadeBy;
  out +=
      "\n# Every switch flips its setting, so each may be given again.\n"
      "_arguments -s -S";
  for (const Option& option : ArgManager::options()) {
    // zsh's descriptions start in lower case; a bracket or backslash in one is escaped.
    std::string described = "[";
    for (size_t i = 0; i < option.description.size(); ++i) {
      char c = option.description[i];
      if (i == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == ']' || c == '[' || c == '\\') described += '\\';
      described += c;
    }
    described += ']';
    described += zshValue(option.value);
    std::string repeat = endsTheRun(option) ? "(- *)" : "*";
    out += " \\\n  ";
    if (option.alias.empty()) {
      out += singleQuoted(repeat.append(option.word).append(described));
    } else {
      // Both words described at once, by the shell's brace expansion.
      out += singleQuoted(repeat);
      out += '{';
      out += option.word;
      out += ',';
      out += option.alias;
      out += '}';
      out += singleQuoted(described);
    }
  }
  out += '\n';
  return out;
}

std::string fishCompletion() {
  std::string out = "# fish completion for parentry. ";
  out += kMadeBy;
  out += "\ncomplete -c parentry -f\n";
  for (const Option& option : ArgManager::options()) {
    out += "complete -c parentry";
    out += fishWord(option.word);
    if (!option.alias.empty()) out += fishWord(option.alias);
    out += fishValue(option.value);
    out += " -d ";
    out += fishQuoted(option.description);
    out += '\n';
  }
  return out;
}

}  // namespace parentry
