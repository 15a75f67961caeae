#include "tree/node_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tree/node.h"

namespace parentry {
namespace {

constexpr RenderOptions kPlain{false, false, false};

TEST(NodeArenaTest, GivesRoomSideBySideInTheOrderAskedAndAligned) {
  NodeArenaHandle arena(NodeArena::make());
  auto* first = static_cast<std::byte*>(arena->allocate(24, 8));
  auto* second = static_cast<std::byte*>(arena->allocate(24, 8));
  EXPECT_EQ(second, first + 24);
  auto* odd = static_cast<std::byte*>(arena->allocate(3, 1));
  EXPECT_EQ(odd, second + 24);
  void* aligned = arena->allocate(16, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 16, 0u);
  EXPECT_GT(static_cast<std::byte*>(aligned), odd + 2);
  // Room larger than a block is whole, and writable from end to end.
  constexpr size_t kLarge = 1 << 20;
  auto* large = static_cast<std::byte*>(arena->allocate(kLarge, 8));
  std::memset(large, 0x5a, kLarge);
  EXPECT_EQ(large[kLarge - 1], std::byte{0x5a});
  for (int i = 0; i < 5; ++i) arena->deallocate();
}

TEST(NodeArenaTest, OutlivesItsHolderWhileANodeMadeInItLives) {
  NodeArena* arena = NodeArena::make();
  std::shared_ptr<Node> node = makePlistNode("/a.plist", arena);
  arena->release();
  // The node and its list still take room from the arena after its holder let go.
  for (int i = 0; i < 100; ++i) node->add(makePlistNode("/b.plist", arena));
  node->add(makeUnitNode("/x.service", std::nullopt, arena));
  ASSERT_EQ(node->children.size(), 101u);
  EXPECT_TRUE(node->treeText(kPlain).ends_with("┣╸/b.plist\n┗╸/x.service"));
  node.reset();  // the last room: the arena goes (the sanitizers see a leak or an early free)
}

TEST(NodeArenaTest, NodesWithoutAnArenaAreOnTheHeap) {
  std::shared_ptr<Node> node = makeNoProcessNode();
  EXPECT_EQ(node->children.get_allocator().arena(), nullptr);
  NodeArenaHandle arena(NodeArena::make());
  std::shared_ptr<Node> made = makeNoProcessNode(arena.get());
  EXPECT_EQ(made->children.get_allocator().arena(), arena.get());
  EXPECT_EQ(node->treeText(kPlain), made->treeText(kPlain));
}

}  // namespace
}  // namespace parentry
