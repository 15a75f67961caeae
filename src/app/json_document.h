// The tool's output as one JSON document, for programs rather than people.
#pragma once

#include <vector>

namespace parentry {

class Node;
class ProcessCollector;
class TextSink;
class TimestampFormat;
struct Process;

/// Writes the tree below `root` as one JSON object, nested as drawn. A process is {"pid",
/// "path", "start_time" (seconds since the epoch), "started" (ISO 8601, local offset),
/// "parent_source", "sockets" (unless `sockets` is false), "children"}; a launch job's node is
/// {"launch_job", "children"}; a service unit's node is {"systemd_unit" (its name),
/// "unit_file", "manager_uid" (only for a unit of a user's own manager), "children"}. A socket is {"protocol", "local_address", "local_port"}, and for
/// TCP also "remote_address", "remote_port" and "state". Written as it is walked, without
/// recursion: a tree of any depth streams in memory that grows with its depth only.
void jsonTree(const Node& root, const ProcessCollector& pc, const TimestampFormat& format,
              bool sockets, TextSink& sink);

/// Writes the records as one JSON array of {"pid", "path", "start_time", "started"}, in their
/// order (oldest first).
void jsonTimeline(const std::vector<Process>& processes, const TimestampFormat& format,
                  TextSink& sink);

}  // namespace parentry
