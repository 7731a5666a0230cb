// The walk's tree: its arena, its item lists, the order of places, and the pre-order pass.
#include "walk_tree.hpp"

#include <cstring>
#include <new>

blockWriter::~blockWriter() {
  for (const nameChunk &c : chunks) bigAllocator<char>().deallocate(c.base, c.length);
}

char *blockWriter::take(size_t n, size_t align) {
  at_ = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(at_) + align - 1) & ~(align - 1));
  if (at_ > end_ || static_cast<size_t>(end_ - at_) < n) {
    const size_t length = std::max(n, next_);
    makeRoom(chunks);
    char *base = bigAllocator<char>().allocate(length, false);
    chunks.push_back(nameChunk{base, length});  // cannot throw: room was made
    next_ = std::min(next_ * 4, size_t{4} << 20);
    at_ = base;
    end_ = base + length;
  }
  char *p = at_;
  at_ += n;
  return p;
}

const char *blockWriter::copy(const char *text, size_t length) {
  char *out = take(length + 1);
  std::memcpy(out, text, length);
  out[length] = 0;
  return out;
}

void itemList::grow(walkArena &arena, size_t atLeast) {
  const size_t last = tail_ != nullptr ? tail_->capacity : 4;
  const size_t capacity = std::max(atLeast, std::min(last * 2, size_t{1024}));
  auto *b = reinterpret_cast<block *>(arena.take(sizeof(block), alignof(block)));
  b->items =
      reinterpret_cast<walkItem *>(arena.take(capacity * sizeof(walkItem), alignof(walkItem)));
  b->next = nullptr;
  b->count = 0;
  b->capacity = capacity;
  (tail_ != nullptr ? tail_->next : head_) = b;
  tail_ = b;
}

bool before(walkPlace a, walkPlace b) {
  if (a.node == b.node) return a.ordinal < b.ordinal;
  // Bring both places up to their common directory; a place below one of its entries stands
  // at that entry, after the entry itself.
  const dirNode *x = a.node, *y = b.node;
  uint64_t xAt = a.ordinal, yAt = b.ordinal;
  bool xBelow = false, yBelow = false;
  while (x->depth > y->depth) {
    xAt = x->ordinal;
    x = x->parent;
    xBelow = true;
  }
  while (y->depth > x->depth) {
    yAt = y->ordinal;
    y = y->parent;
    yBelow = true;
  }
  while (x != y) {
    xAt = x->ordinal;
    x = x->parent;
    yAt = y->ordinal;
    y = y->parent;
    xBelow = yBelow = true;
  }
  if (xAt != yAt) return xAt < yAt;
  return !xBelow && yBelow;  // a directory's entry comes before its contents
}

void sumSubtrees(dirNode *root, const std::vector<dirNode *> &others) {
  // Deepest first, so that each node is whole before its parent takes it.
  uint32_t deepest = 0;
  for (const dirNode *n : others) deepest = std::max(deepest, n->depth);
  std::vector<size_t> atDepth(deepest + 2, 0);
  for (const dirNode *n : others) ++atDepth[n->depth + 1];
  for (size_t d = 1; d < atDepth.size(); ++d) atDepth[d] += atDepth[d - 1];
  std::vector<dirNode *> byDepth(others.size());
  for (dirNode *n : others) byDepth[atDepth[n->depth]++] = n;
  const auto own = [](const dirNode *n) {
    uint64_t records = 0;
    for (const auto &run : n->runs) records += run->records;
    return records;
  };
  for (dirNode *n : others) n->subtree = own(n);
  root->subtree = own(root);
  for (size_t i = byDepth.size(); i-- > 0;) byDepth[i]->parent->subtree += byDepth[i]->subtree;
}

int32_t flatten(const dirNode *root, size_t expected, int32_t unreached, poller &poll,
                size_t limit) {
  constexpr unsigned pollEvery = 4096;  // records between looks at the clock
  files.reserve(std::min<size_t>({expected, limit, maxRecords}));
  unsigned counter = 0;
  int32_t status = scanOk;
  const int32_t end = preorder(root, unreached, [&](const walkItem &item) {
    if (++counter == pollEvery) {
      counter = 0;
      if (poll.tick()) return false;
    }
    if (files.size() == limit) return false;
    if (files.size() == maxRecords) {
      status = scanOtherError;  // counts are 32-bit
      return false;
    }
    files.push_back(fileStructure{item.name, item.size});
    return true;
  });
  return status != scanOk ? status : end;
}
