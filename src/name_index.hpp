// The name index: a hash map from relative name to size, built in one pass over the
// records, laid out flat: each key once in an arena and sixteen bytes of table per slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "big_alloc.hpp"
#include "main.hpp"

class nameIndex {
 public:
  // Rebuilds the index from `records` in order, so a later record overwrites an earlier one
  // of the same name. Throws std::bad_alloc, leaving the records indexed so far.
  void assign(const fileStructure *records, size_t count);

  // Returns the size under `key`, or null when the key is absent.
  const int64_t *find(const char *key, size_t len) const;

  // Removes every key.
  void clear();

 private:
  // ref is 0 for an empty slot; otherwise (key offset + 1) << tagBits | hash tag.
  struct slot {
    uint64_t ref;
    int64_t size;
  };
  static constexpr unsigned tagBits = 16;

  size_t home(uint64_t hash) const;
  size_t probe(const char *key, size_t len, uint64_t hash) const;

  std::vector<slot, bigAllocator<slot>> slots_;
  // Every key as a 32-bit length followed by its bytes, in insertion order.
  std::vector<char, bigAllocator<char>> keys_;
  size_t count_ = 0;
};
