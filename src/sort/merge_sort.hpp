// The merge sort on every CPU that both sorts use: runs sorted on every thread, then merged
// pairwise, each merge split into pieces at points found by binary search, so every thread has
// work to the last round.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "sort/radix_sort.hpp"
#include "store/big_alloc.hpp"
#include "threads/task_runner.hpp"

// The sorts' own arrays, which live for one call: without huge pages (see bigAllocator).
template <class T>
using callArray = std::vector<T, bigAllocator<T, false>>;

constexpr size_t recordsPerTask = size_t{1} << 16;  // records a task merges at a time
// Records a task reads at random or sorts at a time: well under a millisecond of work each, so
// that a stop is never held back longer than that.
constexpr size_t recordsPerSlice = size_t{1} << 13;

// Sorts data[0, n) as std::sort does, a slice at a time and then merges through `buffer`,
// looking at stop() between steps, each well under a millisecond of work. False when stopped,
// with data holding its elements in some order.
template <class T, class Less, class Stop>
bool sortInSteps(T *data, size_t n, Less less, std::vector<T> &buffer, Stop &&stop) {
  if (n <= recordsPerSlice) {
    std::sort(data, data + n, less);
    return true;
  }
  for (size_t at = 0; at < n; at += recordsPerSlice) {
    if (stop()) return false;
    std::sort(data + at, data + std::min(n, at + recordsPerSlice), less);
  }
  buffer.resize(n);
  T *from = data, *to = buffer.data();
  for (size_t width = recordsPerSlice; width < n; width *= 2) {
    for (size_t at = 0; at < n; at += 2 * width) {
      if (stop()) return false;  // `from` holds every element
      const size_t mid = std::min(n, at + width), end = std::min(n, at + 2 * width);
      std::merge(from + at, from + mid, from + mid, from + end, to + at, less);
    }
    std::swap(from, to);
  }
  if (from != data) std::copy(from, from + n, data);
  return true;
}

// Where the first k records of merge(a, b) split between a and b: how many come from a, with
// a's record first where two are equal, as std::merge takes them.
template <class T, class Less>
size_t splitPoint(size_t k, const T *a, size_t m, const T *b, size_t l, Less less) {
  size_t lo = k > l ? k - l : 0, hi = std::min(k, m);
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2, j = k - i;
    if (j > 0 && !less(b[j - 1], a[i])) {
      lo = i + 1;  // a[i] is not after b[j - 1]: it belongs in the first k
    } else {
      hi = i;
    }
  }
  return lo;
}

// Sorts data[0, n) with `runner`'s threads into `spare` and back; false when interrupted, with
// every element still in data.
template <class T, class Less>
bool sortOn(T *data, size_t n, T *spare, Less less, taskRunner &runner, unsigned threads) {
  // The first runs a few to a thread, so that no thread waits long for the last of them.
  const size_t first = std::clamp<size_t>(n / (size_t{4} * threads), 4096, recordsPerSlice);
  const size_t runs = (n + first - 1) / first;
  if (!runner.run(runs, [&](size_t r) {
        const size_t at = r * first;
        sortRun(data + at, std::min(n, at + first) - at, less, spare + at);
      })) {
    return false;
  }
  // Merge rounds from `from` into `to`, runs of `width` into runs of twice that.
  T *from = data, *to = spare;
  struct piece {
    size_t begin;     // of the pair in `from`
    size_t outBegin;  // within the pair's output
    size_t outEnd;
  };
  // Made before any record moves: a round never lacks room for its pieces.
  std::vector<piece> pieces;
  pieces.reserve((n + recordsPerTask - 1) / recordsPerTask + (n + 2 * first - 1) / (2 * first) + 1);
  for (size_t width = first; width < n; width *= 2) {
    pieces.clear();
    for (size_t begin = 0; begin < n; begin += 2 * width) {
      const size_t total = std::min(n, begin + 2 * width) - begin;
      const size_t count = (total + recordsPerTask - 1) / recordsPerTask;
      for (size_t p = 0; p < count; ++p) {
        pieces.push_back(
            piece{begin, p * recordsPerTask, std::min(total, (p + 1) * recordsPerTask)});
      }
    }
    const bool done = runner.run(pieces.size(), [&](size_t i) {
      const piece &p = pieces[i];
      const T *a = from + p.begin;
      const size_t m = std::min(width, n - p.begin);
      const T *b = a + m;
      const size_t l = std::min(n, p.begin + 2 * width) - p.begin - m;
      const size_t i0 = splitPoint(p.outBegin, a, m, b, l, less);
      const size_t i1 = splitPoint(p.outEnd, a, m, b, l, less);
      std::merge(a + i0, a + i1, b + (p.outBegin - i0), b + (p.outEnd - i1),
                 to + p.begin + p.outBegin, less);
    });
    if (!done) break;  // `from` still holds every record
    std::swap(from, to);
  }
  if (from != data) std::memcpy(data, from, n * sizeof *data);
  return !runner.stopped();
}
