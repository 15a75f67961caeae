// Which processes the filters of the command line select (--pid, --match, --user, --port).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parentry {

struct Filters;
struct Process;

/// Which of `records` the filters select, by position: a record passes when, for each kind of
/// filter given, it passes one of that kind. A text is looked for, as plain bytes, in the path
/// and (when they were read) in the arguments joined by single spaces; a user is a name (of the
/// effective user id, named by `userName`, asked at most once per id) or an id in decimal; a
/// port is the local port of a TCP or UDP socket, so that this must be asked while every record
/// still holds its sockets (before a tree with leaves is linked).
std::vector<bool> selectRecords(
    const std::vector<Process>& records, const Filters& filters,
    const std::function<std::optional<std::string>(uint32_t uid)>& userName);

/// The line printed when the filters select no process that is shown: "Could not find process
/// PID" for one pid alone, as it always was, and otherwise "No process matches " and the
/// filters, as they were given (escaped), kind by kind.
std::string nothingSelectedLine(const Filters& filters);

}  // namespace parentry
