// An immutable text that its copies share, for the texts that a record and its node both show.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace parentry {

/// One block holds the characters and the number of holders: a copy costs no allocation, and a
/// pointer's room. Copies of one text are made and dropped on one thread at a time (the count is
/// a plain one), but a text made by uncounted() is never written to.
class SharedText {
 public:
  /// The empty text; it holds no block.
  SharedText() = default;
  SharedText(std::string_view text);  // NOLINT: converts, as the std::string it replaces did
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT
  SharedText(const SharedText& other) noexcept : block_(other.block_) { hold(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(SharedText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { release(); }

  /// A text that is never counted nor freed, for the program's constant texts: made once (held
  /// by a static), it may be copied on any thread.
  static SharedText uncounted(std::string_view text);

  std::string_view view() const {
    return block_ == nullptr ? std::string_view() : std::string_view(charsOf(block_), block_->size);
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  const char* data() const { return view().data(); }
  size_t size() const { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }
  /// Whether both are copies of one text (not only equal texts).
  bool sameBlock(const SharedText& other) const { return block_ == other.block_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }

 private:
  // The characters follow the block, without a terminator.
  struct Block {
    uint32_t holders;  // kUncounted for a block that lives as long as the program
    uint32_t size;
  };
  static constexpr uint32_t kUncounted = UINT32_MAX;

  static const char* charsOf(const Block* block) {
    return reinterpret_cast<const char*>(block + 1);
  }

  static Block* makeBlock(std::string_view text, uint32_t holders);
  void hold() const {
    if (block_ != nullptr && block_->holders != kUncounted) ++block_->holders;
  }
  void release() {
    if (block_ != nullptr && block_->holders != kUncounted && --block_->holders == 0) free(block_);
  }
  static void free(Block* block);

  Block* block_ = nullptr;
};

/// For test messages. A template, so that the tool itself never pulls in the streams.
template <class Stream, class Text>
requires std::same_as<Text, SharedText> Stream& operator<<(Stream& out, const Text& text) {
  out << text.view();
  return out;
}

}  // namespace parentry
