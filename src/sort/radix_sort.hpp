// The sort of a run by a 64-bit key, for an order that is a number (the size sort's): a
// least-significant-first radix sort, a byte a pass, which reads each element a few times in all
// instead of at every comparison. Passes over a byte that every key shares are skipped, so sizes
// that all fit in a few bytes take a few passes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// Smaller runs are sorted by comparison: the passes' counts cost more than they save there.
constexpr size_t radixFrom = 256;

// Whether an order is that of a 64-bit key, Less::radixKey(x), compared as unsigned numbers.
template <class Less, class = void>
struct hasRadixKey : std::false_type {};
template <class Less>
struct hasRadixKey<Less, std::void_t<decltype(&Less::radixKey)>> : std::true_type {};

// Sorts data[0, n) by key(x) ascending, equal keys in the order they came, through buffer (room
// for n elements). The runs it is given are at most a task's records long (65,536), so a run
// takes well under a millisecond and the counts fit 32 bits.
template <class T, class Key>
void radixSort(T *data, size_t n, T *buffer, Key key) {
  constexpr int bytes = 8;
  uint32_t counts[bytes][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key(data[i]);
    for (int b = 0; b < bytes; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
  }
  const uint64_t any = n > 0 ? key(data[0]) : 0;
  T *from = data, *to = buffer;
  for (int b = 0; b < bytes; ++b) {
    uint32_t *count = counts[b];
    if (count[(any >> (8 * b)) & 0xff] == n) continue;  // every key has this byte
    uint32_t at = 0;
    for (int v = 0; v < 256; ++v) at += std::exchange(count[v], at);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = key(from[i]);
      to[count[(k >> (8 * b)) & 0xff]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != data) std::copy(from, from + n, data);
}

// Sorts a run data[0, n), by radix where the order has a key and the run is long enough, else by
// comparison; scratch has room for n elements.
template <class T, class Less>
void sortRun(T *data, size_t n, Less less, T *scratch) {
  if constexpr (hasRadixKey<Less>::value) {
    if (n >= radixFrom) {
      radixSort(data, n, scratch, &Less::radixKey);
      return;
    }
  }
  (void)scratch;
  std::sort(data, data + n, less);
}
