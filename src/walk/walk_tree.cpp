// The walk's tree: its item lists.
#include "walk/walk_tree.hpp"

#include <algorithm>

// Links an empty block after the tail, whose spare room then stays unused.
void itemList::grow(blockWriter &arena, size_t atLeast) {
  const size_t last = tail_ != nullptr ? tail_->capacity : 4;
  // With `atLeast` 0 an empty list starts at 8; only a larger `atLeast` passes 1024.
  const size_t capacity = std::max(atLeast, std::min(last * 2, size_t{1024}));
  // Both takes precede linking, so a throw leaves the list unchanged.
  auto *b = reinterpret_cast<block *>(arena.take(sizeof(block), alignof(block)));
  b->items =
      reinterpret_cast<walkItem *>(arena.take(capacity * sizeof(walkItem), alignof(walkItem)));
  b->next = nullptr;
  b->count = 0;
  b->capacity = capacity;
  (tail_ != nullptr ? tail_->next : head_) = b;
  tail_ = b;
}
