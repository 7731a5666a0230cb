// The sort by size: the merge sort on every CPU over the store's records, its runs (and a store
// too small for threads) sorted by radix on the sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "libpelmor.hpp"
#include "sort/merge_sort.hpp"
#include "store/store.hpp"
#include "threads/cpus.hpp"
#include "threads/task_runner.hpp"

namespace {

struct sizeLess {
  bool operator()(const fileStructure &a, const fileStructure &b) const { return a.size < b.size; }
  // The size as a number whose unsigned order is the signed order of sizes.
  static uint64_t radixKey(const fileStructure &r) {
    return static_cast<uint64_t>(r.size) ^ (uint64_t{1} << 63);
  }
};

// Sorts the store's records, on every CPU when there are enough of them.
template <class Less>
bool sortRecords(Less less, const interruptCheck &interrupt) {
  const size_t n = files.size();
  fileStructure *data = files.data();
  if (n < radixFrom) {
    std::sort(data, data + n, less);
    return true;
  }
  recordArray spare;
  try {
    spare.resize(n);
  } catch (const std::bad_alloc &) {
    std::sort(data, data + n, less);  // no room to merge into: one thread, in place
    return true;
  }
  if (n <= recordsPerTask) {
    sortRun(data, n, less, spare.data());
    return true;
  }
  const unsigned threads = usableCpus();
  taskRunner runner(threads, interrupt);
  return sortOn(data, n, spare.data(), less, runner, threads);
}

}  // namespace

// Where memory runs out, the sort falls back to one thread, in place: std::sort needs none.
bool sortFileOnByte(const interruptCheck &interrupt) {
  try {
    return sortRecords(sizeLess{}, interrupt);
  } catch (const std::bad_alloc &) {
    std::sort(files.data(), files.data() + files.size(), sizeLess{});
    return true;
  }
}
