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
#include "sort/name_groups.hpp"
#include "sort/name_split.hpp"
#include "store/store.hpp"
#include "threads/cpus.hpp"
#include "threads/task_runner.hpp"

namespace {

// The name order as a function object, so that the sort inlines it.
struct nameOrder {
  bool operator()(const fileStructure &a, const fileStructure &b) const {
    return nameLess(a.name, b.name);
  }
};

constexpr size_t groupsPerTask = 8192;   // records of small groups a task sorts, at the least
constexpr size_t namesPerThread = 4096;  // names a thread sorts, at the least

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
    // One thread (one usable CPU, or a store a thread sorts in well under a millisecond): the
    // calling thread sorts it all, and keeps its interrupt check on time as it goes.
    poller poll(interrupt);
    const auto stop = [&] { return poll.tick(); };
    for (size_t r = 0; r < n; ++r) {
      keys[r].index = static_cast<uint32_t>(r);
      keys[r].length = static_cast<uint32_t>(std::strlen(files[r].name));
      if (r % recordsPerSlice == 0 && stop()) return false;
    }
    nameSorter::scratch work;
    if (!sorter.sortGroup(keys.data(), n, 0, work, stop)) return false;
    sorted.resize(n);
    for (size_t from = 0; from < n; from += recordsPerSlice) {
      if (stop()) return false;
      gather(from, std::min(n, from + recordsPerSlice));
    }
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
