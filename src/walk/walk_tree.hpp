// The tree a walk fills: one node per directory, its entries as items in listing order, split
// into runs that different threads may fill.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "status.hpp"
#include "sys/fd_owner.hpp"
#include "sys/wide_sum.hpp"
#include "walk/block_writer.hpp"

struct dirNode;

// One entry of a directory as the walk saw it.
struct walkItem {
  union {
    const char *name;  // a record's name, in the walk's name storage
    dirNode *child;    // a subdirectory's node
  };
  int64_t size;  // >= 0 for a record, else itemDir
};
constexpr int64_t itemDir = -2;  // a subdirectory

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
  void reserve(blockWriter &arena, size_t n) {
    if (tail_ == nullptr || tail_->capacity - tail_->count < n) grow(arena, n);
  }
  // Throws std::bad_alloc, with the item not added.
  void push_back(blockWriter &arena, const walkItem &item) {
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
  void grow(blockWriter &arena, size_t atLeast);
  block *head_ = nullptr;
  block *tail_ = nullptr;
  size_t size_ = 0;
};

// A listed entry waiting for its stat; its name is in the run's names.
struct listedEntry {
  uint32_t nameOffset;
  uint32_t nameLength;
  unsigned char type;
  ino_t ino;  // the listing's inode number
};

// A run of a directory's entries, in listing order. The lister fills the first run itself;
// the entries of a large listing are split into runs that any worker may take.
struct entryRun {
  explicit entryRun(uint64_t firstEntry) : first(firstEntry) {}
  std::vector<listedEntry> entries;  // for a split run, what is still to be looked at
  std::vector<char> names;
  itemList items;
  uint64_t first;            // the listing position of its first entry
  uint64_t lookedAt = 0;     // entries looked at, passed over or not
  uint64_t records = 0;      // the files it counted
  wideSum bytes;             // and what they weigh, for a walk that sums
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
  uint32_t depth = 0;    // 0 for the root: its place in this walk's tree
  uint32_t level = 0;    // components below the root (a frontier's directory may be deep)
  uint64_t ordinal = 0;  // its entry's position in the parent's listing
  // Its device and inode: as its listing gave them (the parent's device, and the inode that the
  // listing or a look at the entry gave), then as the walk found it once opened.
  dev_t dev = 0;
  ino_t ino = 0;
  bool start = false;      // a directory a walk from a frontier starts at: `name` is its whole path
  bool elsewhere = false;  // on another file system, and left out
  std::vector<std::unique_ptr<entryRun>> runs;
  std::unique_ptr<sharedDir> shared;
  int32_t failure = scanOk;  // a failure to open it
  bool complete = false;     // it was opened (or passed over) and all its runs exist
  uint64_t subtree = 0;      // records in it and below, once the walk has summed them
  wideSum subtreeBytes;      // and their bytes, for a walk that sums
};
