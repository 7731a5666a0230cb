// The sort by name. The names are first split on every CPU into parts of the name order, between
// splitters drawn from a sample of them, many parts to a thread; then each part is sorted on one
// thread by a most-significant-first radix sort on 8-byte pieces of the names, which touches each
// name a few times in all instead of at every comparison, and goes at once past the bytes that a
// group's names all share (a folder's path). Where a group's pieces come in runs, as a folder's
// records do in walk order, the runs are ordered instead of the keys. A part that the sample could
// not split (one name held by many records) is sorted on all threads, a depth at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "libpelmor.hpp"
#include "sort/merge_sort.hpp"
#include "store/store.hpp"
#include "threads/cpus.hpp"
#include "threads/task_runner.hpp"

namespace {

// For a sort that nothing interrupts.
constexpr auto neverStop = [] { return false; };

// The name order as a function object, so that the sort inlines it.
struct nameOrder {
  bool operator()(const fileStructure &a, const fileStructure &b) const {
    return nameLess(a.name, b.name);
  }
};

// How many bytes a[0, n) and b[0, n) share at their start, eight at a time.
size_t sharedBytes(const char *a, const char *b, size_t n) {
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

uint64_t pieceAt(const char *name, uint32_t length, size_t depth) {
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

// Records [begin, begin + count) whose names agree on their first `depth` bytes.
struct nameGroup {
  size_t begin;
  size_t count;
  size_t depth;
};

constexpr size_t directFrom = 16;        // smaller groups are sorted by comparing whole names
constexpr size_t deepest = 4096;         // past this depth a group is sorted by comparing names
constexpr size_t groupsPerTask = 8192;   // records of small groups a task sorts, at the least
constexpr size_t namesPerThread = 4096;  // names a thread sorts, at the least
// A group is sorted by its runs of equal pieces where it has fewer runs than one for runsPerKeys
// keys, and at most runsAtMost keys, which are moved in well under a millisecond.
constexpr size_t runsPerKeys = 8;
constexpr size_t runsAtMost = size_t{1} << 16;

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

// The first split: many parts to a thread, for tasks of even length, and parts of a few
// thousand names at most, whose sort stays in the caches. A test build makes parts smaller, to
// have many of them from few records.
constexpr size_t partsPerThread = 32;
#ifdef PELMOR_NAMES_PER_PART
constexpr size_t namesPerPart = PELMOR_NAMES_PER_PART;
#else
constexpr size_t namesPerPart = 4096;
#endif
constexpr size_t samplesPerPart = std::min<size_t>(8, namesPerPart);
// The table of counts per slice and part stays within one entry for this many records.
constexpr size_t recordsPerCount = 8;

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
splitterList splittersFor(size_t parts) {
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

// Sorts the records by name, on every CPU when there are enough of them; false when
// interrupted, with the records untouched. Throws std::bad_alloc, also with them untouched.
bool sortNames(const interruptCheck &interrupt) {
  const size_t n = files.size();
  if (n < 2) return true;
  if (n > UINT32_MAX) throw std::bad_alloc();  // more than the keys can number
  callArray<nameKey> keys(n), spare;
  recordArray sorted;
  std::vector<nameGroup> small, big;
  std::vector<size_t> taskStarts;
  const nameSorter sorter;
  const auto gather = [&](size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) sorted[r] = files[keys[r].index];
  };
  // A thread for every few thousand names at most: below that, starting one costs about what it
  // saves.
  const unsigned threads =
      n < 2 * namesPerThread
          ? 1
          : static_cast<unsigned>(std::min<size_t>(usableCpus(), n / namesPerThread));
  if (threads < 2) {
    for (size_t r = 0; r < n; ++r) {
      keys[r].index = static_cast<uint32_t>(r);
      keys[r].length = static_cast<uint32_t>(std::strlen(files[r].name));
    }
    nameSorter::scratch work;
    sorter.sortGroup(keys.data(), n, 0, work, neverStop);
    sorted.resize(n);
    gather(0, n);
    files.swap(sorted);
    return true;
  }

  taskRunner runner(threads, interrupt);
  // Runs fn(from, to) over [0, count) in slices, on every thread.
  const auto sliced = [&](size_t count, const auto &fn) {
    return runner.run((count + recordsPerSlice - 1) / recordsPerSlice, [&](size_t i) {
      fn(i * recordsPerSlice, std::min(count, (i + 1) * recordsPerSlice));
    });
  };
  // Groups too large for one thread's share (from names far less varied than the sample) are
  // sorted on all threads, a depth at a time; the rest go to `small`, each sorted on one thread.
  // At most a few times a task's records, so that the merges of one group's sort stay short.
  const size_t large = std::clamp<size_t>(n / threads, recordsPerTask, 4 * recordsPerTask);
  const auto place = [&](const nameGroup &g) {
    (g.count > large && g.depth <= deepest ? big : small).push_back(g);
  };
  if (!partition(keys, threads, runner, place)) return false;
  if (!big.empty()) spare.resize(n);
  while (!big.empty()) {
    const nameGroup g = big.back();
    big.pop_back();
    nameKey *k = keys.data() + g.begin;
    if (!sliced(g.count,
                [&](size_t from, size_t to) { sorter.load(k + from, to - from, g.depth); })) {
      return false;
    }
    if (!sortOn(k, g.count, spare.data(), pieceLess{}, runner, threads)) return false;
    nameSorter::runs(k, g.count, [&](size_t begin, size_t count) {
      place(nameGroup{g.begin + begin, count, g.depth + 8});
    });
  }
  decltype(spare)().swap(spare);
  // The largest groups first, one to a task, so that no thread is left with a large one at
  // the end; then the rest, several to a task.
  const auto alone = std::partition(small.begin(), small.end(),
                                    [](const nameGroup &g) { return g.count >= groupsPerTask; });
  std::sort(small.begin(), alone,
            [](const nameGroup &a, const nameGroup &b) { return a.count > b.count; });
  size_t gathered = groupsPerTask;
  for (size_t i = 0; i < small.size(); ++i) {
    if (gathered >= groupsPerTask) {
      taskStarts.push_back(i);
      gathered = 0;
    }
    gathered += small[i].count;
  }
  taskStarts.push_back(small.size());
  if (!runner.run(taskStarts.size() - 1, [&](size_t t) {
        nameSorter::scratch work;
        const auto stop = [&] { return runner.shouldStop(); };
        for (size_t i = taskStarts[t]; i < taskStarts[t + 1]; ++i) {
          if (!sorter.sortGroup(keys.data() + small[i].begin, small[i].count, small[i].depth, work,
                                stop)) {
            return;
          }
        }
      })) {
    return false;
  }
  // The records in their new order.
  sorted.resize(n);
  if (!sliced(n, gather)) return false;
  files.swap(sorted);  // the old order's memory goes with `sorted`
  return true;
}

}  // namespace

// Where memory runs out, the sort falls back to one thread, in place: std::sort needs none.
bool sortFileOnName(const interruptCheck &interrupt) {
  try {
    return sortNames(interrupt);
  } catch (const std::bad_alloc &) {
    std::sort(files.data(), files.data() + files.size(), nameOrder{});
    return true;
  }
}
