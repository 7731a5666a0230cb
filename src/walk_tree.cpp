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

int32_t flatten(const dirNode *root, size_t expected, int32_t unreached, poller &poll) {
  constexpr unsigned pollEvery = 4096;  // items between looks at the clock
  files.reserve(std::min<size_t>(expected, maxRecords));
  struct frame {
    const dirNode *node;
    size_t run;
    itemList::reader items;
  };
  const auto enter = [](const dirNode *node) {
    return frame{node, 0, node->runs.empty() ? itemList::reader() : itemList::reader(node->runs[0]->items)};
  };
  std::vector<frame> path;
  path.push_back(enter(root));
  unsigned counter = 0;
  while (!path.empty()) {
    if (++counter == pollEvery) {
      counter = 0;
      if (poll.tick()) return scanInterrupted;
    }
    frame &f = path.back();
    const dirNode *node = f.node;
    if (node->failure != scanOk) return node->failure;
    if (f.run == node->runs.size()) {
      if (!node->complete) return unreached;
      path.pop_back();
      continue;
    }
    const entryRun &run = *node->runs[f.run];
    const walkItem *item = f.items.next();
    if (item == nullptr) {
      if (run.failure != scanOk) return run.failure;
      if (!run.done) return unreached;
      if (++f.run < node->runs.size()) f.items = itemList::reader(node->runs[f.run]->items);
      continue;
    }
    if (item->size >= 0) {
      if (files.size() == maxRecords) return scanOtherError;  // counts are 32-bit
      files.push_back(fileStructure{item->name, item->size});
    } else if (item->size == itemDir) {
      path.push_back(enter(item->child));  // invalidates f
    }
  }
  return scanOk;
}
