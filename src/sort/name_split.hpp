// The first split of the sort by name, on every thread: the records placed into parts of the name
// order, between splitters drawn from a sample of their names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sort/merge_sort.hpp"
#include "sort/name_groups.hpp"
#include "sort/name_keys.hpp"
#include "store/store.hpp"
#include "threads/task_runner.hpp"

// Records [begin, begin + count) whose names agree on their first `depth` bytes.
struct nameGroup {
  size_t begin;
  size_t count;
  size_t depth;
};

// The first split: many parts to a thread, for tasks of even length, and parts of a few
// thousand names at most, whose sort stays in the caches. A test build makes parts smaller, to
// have many of them from few records.
inline constexpr size_t partsPerThread = 32;
#ifdef PELMOR_NAMES_PER_PART
inline constexpr size_t namesPerPart = PELMOR_NAMES_PER_PART;
#else
inline constexpr size_t namesPerPart = 4096;
#endif
inline constexpr size_t samplesPerPart = std::min<size_t>(8, namesPerPart);
// The table of counts per slice and part stays within one entry for this many records.
inline constexpr size_t recordsPerCount = 8;

// Names that split the name order into parts, in order and distinct, with their lengths.
struct splitterList {
  std::vector<const char *> names;
  std::vector<size_t> lengths;

  // The part of a name of `length` bytes: the number of splitters not after it. A binary search
  // that skips, at every step, the start the name shares with both ends of the range left,
  // which the splitter in the middle shares too.
  size_t partOf(const char *name, size_t length) const {
    size_t first = 0, count = names.size(), sharedLow = 0, sharedHigh = 0;
    while (count > 0) {
      const size_t half = count / 2, mid = first + half;
      const size_t from = std::min(sharedLow, sharedHigh);
      const char *other = names[mid];
      // Both end in a NUL, so the byte after what they share tells their order.
      const size_t shared =
          from + sharedBytes(name + from, other + from, std::min(length, lengths[mid]) - from);
      if (static_cast<unsigned char>(name[shared]) < static_cast<unsigned char>(other[shared])) {
        count = half;
        sharedHigh = shared;
      } else {
        first = mid + 1;
        count -= half + 1;
        sharedLow = shared;
      }
    }
    return first;
  }

  // The depth from which the names of part p differ: what all of them share with both of its
  // splitters, since they lie between the two.
  size_t depthOf(size_t p) const {
    if (p == 0 || p == names.size()) return 0;
    return sharedBytes(names[p - 1], names[p], std::min(lengths[p - 1], lengths[p]));
  }
};

// Splitters drawn from a regular sample of the store's names, for about `parts` parts. The
// sample is sorted as the parts will be.
inline splitterList splittersFor(size_t parts) {
  const size_t n = files.size();
  std::vector<nameKey> sample;
  const size_t step = std::max<size_t>(1, n / (parts * samplesPerPart));
  for (size_t r = step / 2; r < n; r += step) {
    nameKey k;
    k.index = static_cast<uint32_t>(r);
    k.length = static_cast<uint32_t>(std::strlen(files[r].name));
    sample.push_back(k);
  }
  const nameSorter sorter;
  nameSorter::scratch work;
  sorter.sortGroup(sample.data(), sample.size(), 0, work, neverStop);
  splitterList splitters;
  for (size_t i = samplesPerPart; i < sample.size(); i += samplesPerPart) {
    const char *name = sorter.name(sample[i]);
    if (splitters.names.empty() || std::strcmp(splitters.names.back(), name) < 0) {
      splitters.names.push_back(name);
      splitters.lengths.push_back(sample[i].length);
    }
  }
  return splitters;
}

// The first split of the name sort, on every thread: the key of every record, placed in `keys`
// (n long, not yet written) within the part of the name order its name falls in, in walk order
// there. Every part is a group that the rest of the sort takes from the depth where its names
// differ; found(group) is called for each of two or more records. False when interrupted.
template <class Keys, class Found>
bool partition(Keys &keys, unsigned threads, taskRunner &runner, Found found) {
  const size_t n = files.size();
  const splitterList splitters =
      splittersFor(std::max<size_t>(size_t{threads} * partsPerThread, n / namesPerPart));
  const size_t parts = splitters.names.size() + 1;
  // Slices of the records, each counted on one thread: as many as the table of counts, a
  // slice's for each part, can have without outgrowing the records.
  const size_t slices = std::max<size_t>(
      1, std::min((n + recordsPerSlice - 1) / recordsPerSlice, n / (recordsPerCount * parts)));
  const size_t slice = (n + slices - 1) / slices;
  callArray<uint32_t> lengths(n), partOf(n);
  callArray<uint32_t> counts(slices * parts);  // per slice and part; then where each goes
  std::fill(counts.begin(), counts.end(), 0);
  if (!runner.run(slices, [&](size_t s) {
        uint32_t *count = counts.data() + s * parts;
        for (size_t r = s * slice, end = std::min(n, r + slice); r < end; ++r) {
          const char *name = files[r].name;
          const size_t length = std::strlen(name);
          const size_t p = splitters.partOf(name, length);
          lengths[r] = static_cast<uint32_t>(length);
          partOf[r] = static_cast<uint32_t>(p);
          ++count[p];
        }
      })) {
    return false;
  }
  std::vector<size_t> starts(parts + 1);
  size_t at = 0;
  for (size_t p = 0; p < parts; ++p) {
    starts[p] = at;
    for (size_t s = 0; s < slices; ++s) {
      const size_t c = counts[s * parts + p];
      counts[s * parts + p] = static_cast<uint32_t>(at);
      at += c;
    }
  }
  starts[parts] = n;
  if (!runner.run(slices, [&](size_t s) {
        uint32_t *to = counts.data() + s * parts;
        for (size_t r = s * slice, end = std::min(n, r + slice); r < end; ++r) {
          nameKey &k = keys[to[partOf[r]]++];
          k.index = static_cast<uint32_t>(r);
          k.length = lengths[r];
        }
      })) {
    return false;
  }
  for (size_t p = 0; p < parts; ++p) {
    const size_t count = starts[p + 1] - starts[p];
    if (count >= 2) found(nameGroup{starts[p], count, splitters.depthOf(p)});
  }
  return true;
}
