// Where drawn text goes, piece by piece, so that no output has to be built whole in memory.
#pragma once

#include <string>
#include <string_view>

namespace parentry {

class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Takes the next piece of text.
  virtual void write(std::string_view text) = 0;
  /// True once nothing more will be taken (the reader went away): producers may stop.
  virtual bool done() const { return false; }
};

/// Keeps all text in one string (for tests and small texts).
class StringSink : public TextSink {
 public:
  void write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

}  // namespace parentry
