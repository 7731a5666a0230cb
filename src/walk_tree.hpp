// The tree a walk fills: one node per directory, its entries as items in listing order, split
// into runs that different threads may fill; places in walk order; and the pre-order pass that
// turns the finished tree into the store's records.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "big_alloc.hpp"
#include "fd_owner.hpp"
#include "poller.hpp"
#include "status.hpp"
#include "store.hpp"

// Makes room for `more` elements before they are made, so that adding them cannot throw; the
// capacity grows geometrically (reserve(size() + 1) alone would copy the vector every time).
template <class V>
void makeRoom(V &v, size_t more = 1) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Memory bump-allocated from blocks that grow as a thread fills them, without huge pages (each
// thread fills its own block; a huge page would leave most of the last one idle). The blocks go
// back together when the writer does, unless the store has taken them.
class blockWriter {
 public:
  blockWriter() = default;
  blockWriter(const blockWriter &) = delete;
  blockWriter &operator=(const blockWriter &) = delete;
  ~blockWriter();
  // Returns `n` bytes at a multiple of `align` (a power of two); throws std::bad_alloc.
  char *take(size_t n, size_t align = 1);
  // Returns a NUL-terminated copy of `length` bytes at `text`; throws std::bad_alloc.
  const char *copy(const char *text, size_t length);

  std::vector<nameChunk> chunks;

 private:
  char *at_ = nullptr;
  char *end_ = nullptr;
  size_t next_ = 64 * 1024;
};
using walkArena = blockWriter;  // the walk's own bookkeeping, gone when the walk ends

struct dirNode;

// One entry of a directory as the walk saw it.
struct walkItem {
  union {
    const char *name;  // a record's name, in the walk's name storage
    dirNode *child;    // a subdirectory's node
  };
  int64_t size;  // >= 0 for a record, else one of the marks below
};
constexpr int64_t itemSkip = -1;  // passed over
constexpr int64_t itemDir = -2;   // a subdirectory

// A run's items: a list of blocks from the walk's arena, each twice the last, up to a limit.
class itemList {
  struct block {
    block *next;
    size_t count;
    size_t capacity;
    walkItem *items;
  };

 public:
  size_t size() const { return size_; }
  // Makes room for `n` more items in one block; throws std::bad_alloc.
  void reserve(walkArena &arena, size_t n) {
    if (tail_ == nullptr || tail_->capacity - tail_->count < n) grow(arena, n);
  }
  // Throws std::bad_alloc, with the item not added.
  void push_back(walkArena &arena, const walkItem &item) {
    if (tail_ == nullptr || tail_->count == tail_->capacity) grow(arena, 0);
    tail_->items[tail_->count++] = item;
    ++size_;
  }

  // Reads the items in order.
  class reader {
   public:
    reader() = default;
    explicit reader(const itemList &list) : block_(list.head_) {}
    // The next item, or null at the end.
    const walkItem *next() {
      while (block_ != nullptr && at_ == block_->count) {
        block_ = block_->next;
        at_ = 0;
      }
      return block_ != nullptr ? &block_->items[at_++] : nullptr;
    }

   private:
    const block *block_ = nullptr;
    size_t at_ = 0;
  };

 private:
  void grow(walkArena &arena, size_t atLeast);
  block *head_ = nullptr;
  block *tail_ = nullptr;
  size_t size_ = 0;
};

// A listed entry waiting for its stat; its name is in the run's names.
struct listedEntry {
  uint32_t nameOffset;
  uint32_t nameLength;
  unsigned char type;
};

// A run of a directory's entries, in listing order. The lister fills the first run itself;
// the entries of a large listing are split into runs that any worker may take.
struct entryRun {
  explicit entryRun(uint64_t firstEntry) : first(firstEntry) {}
  std::vector<listedEntry> entries;  // for a split run, what is still to be looked at
  std::vector<char> names;
  itemList items;
  uint64_t first;            // the listing position of its first entry
  uint64_t records = 0;      // its items that are records
  int32_t failure = scanOk;  // the failure that ended the run, after its items
  bool done = false;         // every entry was looked at, or the run failed
};

// A descriptor shared by the runs of one split listing; the last to finish closes it.
struct sharedDir {
  fdOwner fd;
  std::atomic<size_t> users{1};
};

// One directory. It knows its name and its parent, not its path: paths are made from the
// chain when needed, so that the tree grows linearly with depth.
struct dirNode {
  dirNode *parent = nullptr;  // null for the root
  const char *name = "";      // its entry's name in the parent, NUL-terminated
  uint32_t nameLength = 0;
  uint32_t depth = 0;         // 0 for the root
  uint64_t ordinal = 0;       // its entry's position in the parent's listing
  std::vector<std::unique_ptr<entryRun>> runs;
  std::unique_ptr<sharedDir> shared;
  int32_t failure = scanOk;  // a failure to open it
  bool complete = false;     // it was opened (or passed over) and all its runs exist
  uint64_t subtree = 0;      // records in it and below, once the walk has summed them
};

// A place in walk order: the entry at listing position `ordinal` of `node`. A subdirectory's
// contents come right after its own entry.
struct walkPlace {
  const dirNode *node;
  uint64_t ordinal;
};

// Returns whether `a` comes strictly before `b` in walk order.
bool before(walkPlace a, walkPlace b);

// Visits the records of the finished tree below `root` in pre-order: visit(item) for each,
// until it returns false (then scanInterrupted). Returns scanOk, the first failure, or
// `unreached` at the first place the walk did not reach.
template <class Visit>
int32_t preorder(const dirNode *root, int32_t unreached, Visit &&visit) {
  struct frame {
    const dirNode *node;
    size_t run;
    itemList::reader items;
  };
  const auto enter = [](const dirNode *node) {
    return frame{node, 0,
                 node->runs.empty() ? itemList::reader() : itemList::reader(node->runs[0]->items)};
  };
  std::vector<frame> path;  // on the heap: the tree may be deeper than any stack
  path.push_back(enter(root));
  while (!path.empty()) {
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
      if (!visit(*item)) return scanInterrupted;
    } else if (item->size == itemDir) {
      path.push_back(enter(item->child));  // invalidates f
    }
  }
  return scanOk;
}

// Sums each directory's records and those below it into its `subtree`: `root`, and `others`,
// every other node of the tree, in any order.
void sumSubtrees(dirNode *root, const std::vector<dirNode *> &others);

// Appends the records of the finished tree below `root` to the store in pre-order, up to the
// first failure, which it returns, or to the first place the walk did not reach, where it
// returns `unreached`; stops with scanOtherError at maxRecords records. Looks at `poll` every so
// often, and returns scanInterrupted when it asks to stop or `limit` records are in. Throws
// std::bad_alloc.
int32_t flatten(const dirNode *root, size_t expected, int32_t unreached, poller &poll,
                size_t limit = SIZE_MAX);
