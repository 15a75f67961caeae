// One run of the tool, from the argument vector to the exit status.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/service_unit.h"

namespace parentry {

class Platform;

/// The line written to standard error when standard output cannot be written.
inline constexpr const char* kStandardOutputFailure =
    "Could not write Parentry output to standard output";

/// The line written to standard error when `unread` processes could not be read in full.
std::string incompleteSnapshotLine(size_t unread);

/// The line that says which service units' managers could not be asked about them, and why.
std::string unitsNotAskedLine(const std::vector<UnitsNotAsked>& notAsked);

/// Runs the tool: parses `arguments` (program path first), checks privileges, takes the
/// snapshot and delivers the chosen mode through `platform`. Returns the exit status: the
/// mode's, or 1 when standard output failed (a reader that went away is not a failure) or the
/// snapshot could not be read in full (with one line on standard error).
int runParentry(std::span<const std::string> arguments, Platform& platform);

}  // namespace parentry
