/*
 * Room is cut from the newest block by moving a pointer forward. The count of pieces still out and
 * the holder's flag together decide when the arena deletes itself.
 */
#include "tree/node_arena.h"

#include <cstdint>
#include <new>

namespace parentry {

void NodeArena::release() {
  held_ = false;
  goIfUnused();
}

void* NodeArena::allocate(size_t bytes, size_t alignment) {
  // At address 20 with alignment 16 the skip is 12; the outer remainder turns 16 into 0 when the
  // address is already aligned.
  size_t skip = (alignment - reinterpret_cast<uintptr_t>(next_) % alignment) % alignment;
  if (next_ == nullptr || skip + bytes > left_) {
    // Room larger than a block gets a block of its own.
    size_t size = bytes > kBlockSize ? bytes : kBlockSize;
    blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[size]));
    next_ = blocks_.back().get();
    left_ = size;
    skip = 0;
  }
  void* room = next_ + skip;
  next_ += skip + bytes;
  left_ -= skip + bytes;
  ++taken_;
  return room;
}

void NodeArena::deallocate() noexcept {
  --taken_;
  goIfUnused();
}

void NodeArena::goIfUnused() {
  // Callers must touch no member after this, as the arena may be gone.
  if (!held_ && taken_ == 0) delete this;
}

}  // namespace parentry
