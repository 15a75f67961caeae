// Memory for the nodes of one tree and for what they hold: taken from large blocks in the order
// it is asked for, so that what is made one after the other lies side by side, and given back
// all at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace parentry {

/// Lives as long as its holder or any room taken from it, whichever is longer: the holder lets
/// go with release(), and the blocks go with the last room given back after that. Room given
/// back is not taken again. Used on one thread at a time.
class NodeArena {
 public:
  /// A new arena, held by the caller until it calls release().
  static NodeArena* make() { return new NodeArena(); }
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  /// The holder lets go.
  void release();
  /// Room for `bytes` at a multiple of `alignment` (at most alignof(std::max_align_t)).
  void* allocate(size_t bytes, size_t alignment);
  /// Gives back room that allocate() gave.
  void deallocate() noexcept;

 private:
  NodeArena() = default;
  ~NodeArena() = default;
  void goIfUnused();

  // Large enough that taking a block is rare, small enough to come from the heap, not from a
  // mapping of its own that each run would fault in anew.
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t taken_ = 0;  // pieces of room not given back
  bool held_ = true;
};

/// Lets go of an arena when it goes.
struct NodeArenaRelease {
  void operator()(NodeArena* arena) const { arena->release(); }
};
using NodeArenaHandle = std::unique_ptr<NodeArena, NodeArenaRelease>;

/// An allocator that takes room from an arena, or from the heap when it has none.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  ArenaAllocator() = default;
  explicit ArenaAllocator(NodeArena* arena) : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}  // NOLINT: rebinds

  T* allocate(size_t count) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(count);
    return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* room, size_t count) noexcept {
    if (arena_ == nullptr) return std::allocator<T>().deallocate(room, count);
    arena_->deallocate();
  }
  NodeArena* arena() const { return arena_; }

  template <class U>
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) {
    return a.arena() == b.arena();
  }

 private:
  NodeArena* arena_ = nullptr;
};

}  // namespace parentry
