// The timeline: every process of the snapshot, oldest first, one line each.
#pragma once

#include <vector>

namespace parentry {

struct Process;
class TextSink;

/// Writes one line per record, in the records' order: the timestamp, three spaces, the path
/// and the arguments that were read (escaped for display), three spaces and the pid. The lines are
/// joined by "\n", with none after the last; no records give no text.
void timelineText(const std::vector<Process>& processes, TextSink& sink);

}  // namespace parentry
