#include "text/shared_text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace parentry {

SharedText::SharedText(std::string_view text) {
  if (!text.empty()) block_ = makeBlock(text, 1);
}

SharedText SharedText::uncounted(std::string_view text) {
  SharedText made;
  made.block_ = makeBlock(text, kUncounted);
  return made;
}

SharedText::Block* SharedText::makeBlock(std::string_view text, uint32_t holders) {
  // A text longer than a count can say is cut there: no text of a process comes near it.
  auto size =
      static_cast<uint32_t>(std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max()));
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + size));
  block->holders = holders;
  block->size = size;
  std::memcpy(block + 1, text.data(), size);
  return block;
}

void SharedText::free(Block* block) { ::operator delete(block); }

}  // namespace parentry
