// The sort by size: the merge sort on every CPU, over the store's records.
#include <algorithm>
#include <cstddef>
#include <new>

#include "libpelmor.hpp"
#include "sort/merge_sort.hpp"
#include "store/store.hpp"
#include "threads/cpus.hpp"
#include "threads/task_runner.hpp"

namespace {

struct sizeLess {
  bool operator()(const fileStructure &a, const fileStructure &b) const { return a.size < b.size; }
};

// Sorts the store's records, on every CPU when there are enough of them.
template <class Less>
bool sortRecords(Less less, const interruptCheck &interrupt) {
  const size_t n = files.size();
  fileStructure *data = files.data();
  if (n <= recordsPerTask) {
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
