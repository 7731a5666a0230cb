// The name index: a hash map from relative name to size, built in one pass over the records.
// It refers to the names where they are stored and keeps no copy: sixteen bytes per slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store/big_alloc.hpp"
#include "threads/task_runner.hpp"

class nameIndex {
 public:
  // Rebuilds the index from `count` records, each with a NUL-terminated `name` that outlives
  // the index and a `size`, in order, so a later record overwrites an earlier one of the same
  // name; on `runner`'s threads when it is given and there are enough records. Returns false when
  // the runner was stopped, with the index empty. Throws std::bad_alloc, with the index empty.
  template <class Record>
  bool assign(const Record *records, size_t count, taskRunner *runner = nullptr) {
    clear();
    if (count == 0) return true;
    reserve(count);
    if (runner != nullptr && count >= sharedBuildFrom) {
      if (assignShared(records, count, *runner)) return true;
      clear();  // the slots hold positions, not sizes
      return false;
    }
    inBatches(records, 0, count, [&](size_t i, size_t len, uint64_t hash) {
      insert(records[i].name, len, hash, records[i].size);
    });
    return true;
  }

  // Returns the size under `key`, or null when the key is absent.
  const int64_t *find(const char *key, size_t len) const;

  // Removes every key and gives the table's memory back.
  void clear();

  // The hash of a name, as the index uses it.
  static uint64_t hashOf(const char *p, size_t len);

 private:
  // ref is 0 for an empty slot; otherwise the key's address with a tag of the hash in the bits
  // that user-space addresses leave free.
  struct slot {
    alignas(8) uint64_t ref;  // updated atomically: 8-byte aligned on 32-bit x86 too
    union {
      alignas(8) int64_t size;  // the size under the key
      // While the index is built on several threads: the position, one up, of the last record
      // under the key, until finishShared puts that record's size in its place.
      int64_t lastPosition;
    };
  };

  // Goes through records [from, to) a batch at a time: hashes the batch first and prefetches
  // each home slot, so that the table's cache misses overlap; then put(i, length, hash) for each.
  template <class Record, class Put>
  void inBatches(const Record *records, size_t from, size_t to, Put &&put) {
    constexpr size_t batch = 16;
    uint64_t hashes[batch];
    size_t lengths[batch];
    for (size_t first = from; first < to; first += batch) {
      const size_t n = to - first < batch ? to - first : batch;
      for (size_t j = 0; j < n; ++j) {
        const char *name = records[first + j].name;
        lengths[j] = std::strlen(name);
        hashes[j] = hashOf(name, lengths[j]);
        __builtin_prefetch(&slots_[home(hashes[j])], 1);
      }
      for (size_t j = 0; j < n; ++j) put(first + j, lengths[j], hashes[j]);
    }
  }

  static constexpr size_t sharedBuildFrom = 64 * 1024;  // records
  static constexpr size_t share = 8 * 1024;  // records a task indexes: well under a millisecond

  // On several threads: each slot first takes the position (one up) of the last record under
  // its key, then that record's size.
  template <class Record>
  bool assignShared(const Record *records, size_t count, taskRunner &runner) {
    std::atomic<size_t> keys{0};
    const size_t tasks = (count + share - 1) / share;
    const bool added = runner.run(tasks, [&](size_t t) {
      size_t mine = 0;
      const size_t end = count < (t + 1) * share ? count : (t + 1) * share;
      inBatches(records, t * share, end, [&](size_t i, size_t len, uint64_t hash) {
        mine += insertShared(records[i].name, len, hash, static_cast<int64_t>(i));
      });
      keys.fetch_add(mine, std::memory_order_relaxed);
    });
    return added && finishShared(records, keys.load(), runner);
  }

  // Once every record is in: each slot takes its last record's size. `keys` is the number of
  // new keys that insertShared reported. Returns false when the runner was stopped: the index is
  // then not usable until cleared.
  template <class Record>
  bool finishShared(const Record *records, size_t keys, taskRunner &runner) {
    const size_t pieces = (slots_.size() + share - 1) / share;
    const bool done = runner.run(pieces, [&](size_t t) {
      const size_t end = slots_.size() < (t + 1) * share ? slots_.size() : (t + 1) * share;
      for (size_t i = t * share; i < end; ++i) {
        if (slots_[i].ref != 0) slots_[i].size = records[slots_[i].lastPosition - 1].size;
      }
    });
    count_ = keys;
    return done;
  }

 private:
  void reserve(size_t count);
  void insert(const char *key, size_t len, uint64_t hash, int64_t size);
  // Inserts `key` for record `order`, safe beside other threads doing the same; returns
  // whether the key was new.
  bool insertShared(const char *key, size_t len, uint64_t hash, int64_t order);
  size_t home(uint64_t hash) const;
  size_t probe(const char *key, size_t len, uint64_t hash) const;

  std::vector<slot, bigAllocator<slot>> slots_;
  size_t count_ = 0;
};
