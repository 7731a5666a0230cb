// Bump allocation for one thread of a walk: the records' names, and the walk's own bookkeeping.
#pragma once

#include <cstddef>
#include <vector>

#include "store/store.hpp"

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
