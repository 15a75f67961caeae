// One run of the tool, from the argument vector to the exit status.
#pragma once

#include <span>
#include <string>

namespace parentry {

class Platform;

/// Runs the tool: parses `arguments` (program path first), checks privileges, takes the
/// snapshot and prints the chosen mode. Everything meant for standard output is appended to
/// `out`; the result is the exit status.
int runParentry(std::span<const std::string> arguments, Platform& platform, std::string& out);

}  // namespace parentry
