#include "snapshot/timeline.h"

#include <string>

#include "snapshot/process.h"
#include "text/decimal.h"
#include "text/text_sink.h"
#include "text/utf8.h"

namespace parentry {

void timelineText(const std::vector<Process>& processes, TextSink& sink) {
  std::string line;
  for (size_t i = 0; i < processes.size() && !sink.done(); ++i) {
    const Process& process = processes[i];
    line.clear();
    if (i > 0) line += '\n';
    line += process.timestamp;
    line += "   ";
    // The node's text is the path, and the arguments when they were read.
    appendEscaped(line, process.node ? process.node->displayString : process.path);
    line += "   ";
    appendDecimal(line, process.pid);
    sink.write(line);
  }
}

}  // namespace parentry
