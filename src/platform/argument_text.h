// A process's argument vector as it crosses the seam and as the core keeps it: one text, every
// argument's raw bytes followed by a NUL, bounded. A process controls its arguments (it can
// rewrite its argument area into half a million empty ones, and its forks share those pages at
// no cost of theirs): what is kept of them is one text of at most kArgumentBytes per process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parentry {

/// The most bytes of a process's arguments that are kept and shown, each argument counted with
/// its NUL (so that an empty one costs one byte too). A backend need read no more than one byte
/// beyond this to tell whether there are more.
inline constexpr size_t kArgumentBytes = 4096;

struct ArgumentText {
  std::string text;  ///< each argument's raw bytes followed by a NUL; at most kArgumentBytes
  bool cut = false;  ///< arguments, or the end of the last one kept, were left out

  /// The arguments `words`, bounded.
  static ArgumentText of(const std::vector<std::string>& words);
  /// `text` (arguments each followed by a NUL; a last one without it ends with the text)
  /// bounded: cut after kArgumentBytes bytes, where a character's bytes stay whole, or where
  /// `more` says that the text is the start of a longer one.
  static ArgumentText bounded(std::string text, bool more = false);

  /// Calls `visit(word)` for each argument, in order.
  template <class Visit>
  void forEach(Visit visit) const {
    std::string_view rest = text;
    for (size_t end; (end = rest.find('\0')) != std::string_view::npos;) {
      visit(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
  }
  /// The arguments, each as its own string.
  std::vector<std::string> words() const;

  bool operator==(const ArgumentText&) const = default;
};

}  // namespace parentry
