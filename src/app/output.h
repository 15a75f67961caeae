// Where the tool's text leaves it: standard output, the output file, or both, and the one line
// that reports a failed write; and standard error, a line at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "text/text_sink.h"

namespace parentry {

/// Standard output, buffered. After a failed write it takes nothing more and remembers why.
class Terminal : public TextSink {
 public:
  explicit Terminal(Platform& platform);
  ~Terminal() override { flush(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void write(std::string_view text) override;
  bool done() const override { return state_ != StreamState::kOpen; }
  /// Writes out what is buffered.
  void flush();
  /// Flushes and tells how the writes went.
  StreamState finish();

 private:
  // Kept inside the object, not on the heap: glibc's allocator gives back a chunk of 64 KiB or
  // more by first merging every small chunk freed before it, which after a whole tree has been
  // freed walks through all of that memory once more.
  static constexpr size_t kBufferSize = 32 * 1024;

  Platform& platform_;
  char buffer_[kBufferSize];
  size_t used_ = 0;
  StreamState state_ = StreamState::kOpen;
};

/// Standard error, a line at a time: each line written to it goes out (without its newline) as
/// it is ended, and an unended last one when the object goes.
class StandardErrorLines : public TextSink {
 public:
  explicit StandardErrorLines(Platform& platform) : platform_(platform) {}
  ~StandardErrorLines() override;
  StandardErrorLines(const StandardErrorLines&) = delete;
  StandardErrorLines& operator=(const StandardErrorLines&) = delete;

  void write(std::string_view text) override;

 private:
  Platform& platform_;
  std::string pending_;
};

/// Where the text of a mode goes.
struct Destination {
  std::optional<std::string> file;  ///< the output file, if one was asked for
  bool terminal = true;             ///< whether standard output gets the text too
  bool mayWriteFile = true;         ///< false when the file may not be written on the user's behalf
  /// The text ends each of its lines, the last one too (JSON lines): standard output gets no
  /// newline after it.
  bool endsItsLines = false;
};

/// The line printed when the output file cannot be written.
inline constexpr std::string_view kWriteFailure =
    "Could not write Parentry output to specified file\n";

/// Streams the text that `draw` produces to its destination: standard output gets it followed by
/// a newline (unless it ends its own lines), the file gets it exactly, replacing what was there.
/// When the file cannot be written, the failure line follows on standard output.
void deliver(Platform& platform, Terminal& terminal, const Destination& destination,
             const std::function<void(TextSink&)>& draw);

}  // namespace parentry
