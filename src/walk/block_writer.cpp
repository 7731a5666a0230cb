// Bump allocation from blocks that grow as a thread fills them.
#include "walk/block_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "store/big_alloc.hpp"
#include "sys/make_room.hpp"

// Carves pieces off the current block by advancing a pointer; a request that does not fit abandons
// the block's tail for a new one.
blockWriter::~blockWriter() {
  for (const nameChunk &c : chunks) bigAllocator<char>().deallocate(c.base, c.length);
}

char *blockWriter::take(size_t n, size_t align) {
  at_ = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(at_) + align - 1) & ~(align - 1));
  // Rounding up can carry `at_` past `end_`, and the negative difference would become a huge
  // size_t.
  if (at_ > end_ || static_cast<size_t>(end_ - at_) < n) {
    const size_t length = std::max(n, next_);
    makeRoom(chunks);
    char *base = bigAllocator<char>().allocate(length, false);
    chunks.push_back(nameChunk{base, length});  // cannot throw: room was made
    // Grows 64 KiB, 256 KiB, 1 MiB, then stays at 4 MiB.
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
