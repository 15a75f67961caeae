// The tool's output as one JSON document, for programs rather than people.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parentry {

class Node;
class ProcessCollector;
class TextSink;
class TimestampFormat;
struct Process;

/// What a document shows of each process besides its record, and how.
struct JsonContext {
  const TimestampFormat& format;
  /// The name of a user id, or nothing; asked at most once per id and document.
  std::function<std::optional<std::string>(uint32_t uid)> userName;
  bool sockets = true;     ///< a tree's processes carry their "sockets"
  bool arguments = false;  ///< every process carries its "arguments"
};

/// Writes the tree below `root` as one JSON object, nested as drawn. A process is {"pid",
/// "ppid" (the BSD parent), "parent" (the true parent's pid), "path", "arguments" (when asked:
/// an array of texts, or null when unreadable; then "arguments_cut": true where they were cut),
/// "start_time" (seconds since the epoch), "started" (ISO 8601, local offset),
/// "parent_source", "uid" and "user" (null when unknown), "sockets" (when asked), "children"};
/// a launch job's node is {"launch_job", "children"}; a service unit's node is {"systemd_unit"
/// (its name), "unit_file", "user_unit" (whether a user's own manager runs it), "manager_uid"
/// (only for such a unit), "children"}; the node of the sockets that no process holds is
/// {"held_by_no_process": true, "sockets", "children"}. A socket is {"protocol", "family",
/// "local_address", "local_port"}, and for TCP also "remote_address", "remote_port" and
/// "state". Written as it is walked, without recursion: a tree of any depth streams in memory
/// that grows with its depth only.
void jsonTree(const Node& root, const ProcessCollector& pc, const JsonContext& context,
              TextSink& sink);

/// Writes the tree below `root` as JSON lines (for log shippers): one object per line for each
/// process, launch job and service unit, in the order of jsonTree's document, each with the
/// members it has there but "children" (a process keeps its "sockets"), and "depth" (0 for the
/// root, 1 below it, ...). Every line ends with "\n".
void jsonTreeLines(const Node& root, const ProcessCollector& pc, const JsonContext& context,
                   TextSink& sink);

/// Writes the records as one JSON array of processes as a tree has them, without "sockets" and
/// "children", in the records' order (oldest first).
void jsonTimeline(const std::vector<Process>& processes, const JsonContext& context,
                  TextSink& sink);

/// Writes the objects of jsonTimeline's array one a line, each line ended by "\n".
void jsonTimelineLines(const std::vector<Process>& processes, const JsonContext& context,
                       TextSink& sink);

}  // namespace parentry
