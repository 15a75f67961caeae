/*
 * Text is drawn once, into a Tee that forwards each piece to the buffered standard output, the
 * output file, or both. A target that fails is remembered as failed and gets no more text, and the
 * Tee is done when no target can take any. deliver opens the file, draws, and commits only if
 * every write succeeded. Standard error goes its own way, line by line.
 */
#include "app/output.h"

#include <cstring>
#include <memory>

namespace parentry {
namespace {

/// Passes the text on to standard output and the file, as wanted.
class Tee : public TextSink {
 public:
  Tee(Terminal* terminal, OutputFile* file) : terminal_(terminal), file_(file) {}
  void write(std::string_view text) override {
    if (terminal_ != nullptr) terminal_->write(text);
    if (file_ != nullptr && fileOk_) fileOk_ = file_->write(text);
  }
  bool done() const override {
    bool terminalDone = terminal_ == nullptr || terminal_->done();
    bool fileDone = file_ == nullptr || !fileOk_;
    return terminalDone && fileDone;
  }
  bool fileOk() const { return fileOk_; }

 private:
  Terminal* terminal_;
  OutputFile* file_;
  bool fileOk_ = true;
};

}  // namespace

Terminal::Terminal(Platform& platform) : platform_(platform) {}

void Terminal::write(std::string_view text) {
  if (state_ != StreamState::kOpen) return;
  // What would not fit sends the buffer out first.
  if (used_ + text.size() > kBufferSize) flush();
  if (text.size() >= kBufferSize) {
    // Checked again because the flush above may just have failed.
    if (state_ == StreamState::kOpen) state_ = platform_.writeStandardOutput(text);
    return;
  }
  std::memcpy(buffer_ + used_, text.data(), text.size());
  used_ += text.size();
}

void Terminal::flush() {
  if (used_ > 0 && state_ == StreamState::kOpen) {
    state_ = platform_.writeStandardOutput(std::string_view(buffer_, used_));
  }
  // Emptied after a failure too, so unsent text is dropped and not tried again by a later flush or
  // the destructor.
  used_ = 0;
}

StreamState Terminal::finish() {
  flush();
  return state_;
}

StandardErrorLines::~StandardErrorLines() {
  if (!pending_.empty()) platform_.writeStandardError(pending_);
}

void StandardErrorLines::write(std::string_view text) {
  pending_.append(text);
  for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    platform_.writeStandardError(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end + 1);
  }
}

void deliver(Platform& platform, Terminal& terminal, const Destination& destination,
             const std::function<void(TextSink&)>& draw) {
  std::unique_ptr<OutputFile> file;
  if (destination.file && destination.mayWriteFile) {
    file = platform.openOutputFile(*destination.file);
  }
  Tee tee(destination.terminal ? &terminal : nullptr, file.get());
  // A requested file that did not open can leave the tee done as well, but returning then would
  // skip the failure line below.
  if (tee.done() && !destination.file) return;
  draw(tee);
  if (destination.terminal && !destination.endsItsLines) terminal.write("\n");
  if (!destination.file) return;
  bool written = file != nullptr && tee.fileOk() && file->commit();
  if (!written) terminal.write(kWriteFailure);
}

}  // namespace parentry
