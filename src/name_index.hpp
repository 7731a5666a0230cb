// The name index: a hash map from relative name to size, laid out flat so that a
// large tree costs about one key copy and sixteen bytes of table per name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class nameIndex {
 public:
  // Sets the size under `key`, inserting the key or overwriting its value. Throws std::bad_alloc.
  void set(const char *key, size_t len, int64_t size);

  // Returns the size under `key`, or null when the key is absent.
  const int64_t *find(const char *key, size_t len) const;

  // Removes every key; the memory is kept for the next scan.
  void clear();

  // Returns the number of keys.
  size_t size() const { return count_; }

 private:
  // ref is 0 for an empty slot; otherwise (key offset + 1) << tagBits | hash tag.
  struct slot {
    uint64_t ref;
    int64_t size;
  };
  static constexpr unsigned tagBits = 16;

  bool matches(uint64_t ref, const char *key, size_t len) const;
  void grow();
  size_t keyHash(uint64_t ref) const;

  std::vector<slot> slots_;
  // Every key as a 32-bit length followed by its bytes, in insertion order.
  std::vector<char> keys_;
  size_t count_ = 0;
};
