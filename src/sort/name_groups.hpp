// The sort of one group of names on one thread, a depth at a time: by their 8-byte pieces, or by
// moving whole the runs of equal pieces that a folder's records make in walk order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libpelmor.hpp"
#include "sort/merge_sort.hpp"
#include "sort/name_keys.hpp"
#include "store/store.hpp"

// For a sort that nothing interrupts.
inline constexpr auto neverStop = [] { return false; };

inline constexpr size_t directFrom = 16;  // smaller groups are sorted by comparing whole names
inline constexpr size_t deepest = 4096;   // past this depth a group is sorted by comparing names
// A group is sorted by its runs of equal pieces where it has fewer runs than one for runsPerKeys
// keys, and at most runsAtMost keys, which are moved in well under a millisecond.
inline constexpr size_t runsPerKeys = 8;
inline constexpr size_t runsAtMost = size_t{1} << 16;

// The steps of the name sort, over keys of the store's records.
class nameSorter {
 public:
  nameSorter() : records_(files.data()) {}

  const char *name(const nameKey &k) const { return records_[k.index].name; }

  void load(nameKey *k, size_t count, size_t depth) const {
    for (size_t i = 0; i < count; ++i) k[i].piece = pieceAt(name(k[i]), k[i].length, depth);
  }

  // Calls found(begin, count) for every run of two or more equal pieces in sorted k[0, count)
  // whose names go on past them.
  template <class Found>
  static void runs(const nameKey *k, size_t count, Found found) {
    for (size_t i = 0; i < count;) {
      size_t j = i + 1;
      while (j < count && k[j].piece == k[i].piece) ++j;
      if (j - i > 1 && (k[i].piece & 0xff) != 0) found(i, j - i);
      i = j;
    }
  }

  // How many bytes past `depth` every name of k[0, count) shares with the first.
  size_t sharedPast(const nameKey *k, size_t count, size_t depth) const {
    const char *first = name(k[0]) + depth;
    size_t shared = k[0].length - depth;
    for (size_t i = 1; i < count && shared > 0; ++i) {
      const size_t limit = std::min<size_t>(shared, k[i].length - depth);
      shared = sharedBytes(first, name(k[i]) + depth, limit);
    }
    return shared;
  }

  // A group left to sort.
  struct pending {
    nameKey *k;
    size_t count;
    size_t depth;
  };

  // Keys [begin, begin + count) that hold one piece.
  struct pieceRun {
    uint64_t piece;
    size_t begin;
    size_t count;
  };

  // What a task keeps from one group to the next: the subgroups left to sort, room to merge,
  // and the runs of a group's pieces.
  struct scratch {
    std::vector<pending> left;
    std::vector<nameKey> buffer;
    std::vector<pieceRun> pieceRuns;
  };

  // Orders k[0, count) by piece where its pieces come in few runs, moving each run whole: in
  // walk order a folder's records lie together, so a group's keys hold a run for each name in
  // the folder, not one piece for each key. False, with k untouched, where the group is too
  // large or its runs too many (see runsPerKeys).
  static bool orderRuns(nameKey *k, size_t count, scratch &work) {
    if (count > runsAtMost) return false;
    const size_t most = std::min(count / runsPerKeys, recordsPerSlice);
    std::vector<pieceRun> &runList = work.pieceRuns;
    runList.clear();
    for (size_t i = 0; i < count;) {
      if (runList.size() >= most) return false;
      size_t j = i + 1;
      while (j < count && k[j].piece == k[i].piece) ++j;
      runList.push_back(pieceRun{k[i].piece, i, j - i});
      i = j;
    }
    std::sort(runList.begin(), runList.end(),
              [](const pieceRun &a, const pieceRun &b) { return a.piece < b.piece; });
    work.buffer.resize(count);
    nameKey *to = work.buffer.data();
    for (const pieceRun &r : runList) to = std::copy(k + r.begin, k + r.begin + r.count, to);
    std::copy(work.buffer.data(), to, k);
    return true;
  }

  // Sorts one group on this thread, a subgroup at a time, not by recursion: the stack stays
  // flat, however deep the names agree. Looks at stop() between steps of well under a
  // millisecond; false when stopped, with the group's keys in some order. Throws std::bad_alloc.
  template <class Stop>
  bool sortGroup(nameKey *keys, size_t size, size_t from, scratch &work, Stop &&stop) const {
    std::vector<pending> &left = work.left;
    left.clear();
    left.push_back(pending{keys, size, from});
    while (!left.empty()) {
      if (stop()) return false;
      const pending g = left.back();
      left.pop_back();
      nameKey *const k = g.k;
      const size_t count = g.count;
      size_t depth = g.depth;
      if (count < 2) continue;
      if (count < directFrom || depth > deepest) {
        const auto less = [&](const nameKey &a, const nameKey &b) {
          return std::strcmp(name(a) + depth, name(b) + depth) < 0;
        };
        if (!sortInSteps(k, count, less, work.buffer, stop)) return false;
        continue;
      }
      // Names in one folder share its path: go past what they all share at once, rather than
      // a piece at a time.
      depth += sharedPast(k, count, depth);
      load(k, count, depth);
      if (!orderRuns(k, count, work) && !sortInSteps(k, count, pieceLess{}, work.buffer, stop)) {
        return false;
      }
      runs(k, count,
           [&](size_t begin, size_t n) { left.push_back(pending{k + begin, n, depth + 8}); });
    }
    return true;
  }

  const fileStructure *records_;
};
