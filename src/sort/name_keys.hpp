// The keys of the sort by name: a record's 8-byte piece of its name at some depth, and the
// bytes two names share at their start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// How many bytes a[0, n) and b[0, n) share at their start, eight at a time.
inline size_t sharedBytes(const char *a, const char *b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
#else
      return i + static_cast<size_t>(__builtin_clzll(x ^ y)) / 8;
#endif
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// A record while the names are sorted: 8 bytes of its name from the group's depth on, read as a
// big-endian number so that numbers compare as the bytes do, with zeros past the name's end.
// Names hold no NUL byte, so a piece whose last byte is 0 is where its name ends.
struct nameKey {
  nameKey() {}  // left as it is: every key is written before it is read
  uint64_t piece;
  uint32_t index;   // of the record
  uint32_t length;  // of its name
};

struct pieceLess {
  bool operator()(const nameKey &a, const nameKey &b) const { return a.piece < b.piece; }
};

inline uint64_t pieceAt(const char *name, uint32_t length, size_t depth) {
  if (depth >= length) return 0;
  const size_t left = length - depth;
  uint64_t v = 0;
  if (left >= 8) {
    std::memcpy(&v, name + depth, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
  }
  for (size_t i = 0; i < left; ++i) {
    v |= uint64_t{static_cast<unsigned char>(name[depth + i])} << (56 - 8 * i);
  }
  return v;
}
