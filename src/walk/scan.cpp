// The directory scan: a walk on the CPUs the process may use, whose records come out in the
// order of a serial depth-first pre-order walk, then the store's index over them.
//
// The calling thread starts the walk alone and starts workers once it proves long; each takes
// tasks from the shared stack (walker), fills the tree (walk_tree) and stops where the first
// failure makes its work useless (stop_rule). One pass over the finished tree makes the records.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "libpelmor.hpp"
#include "store/store.hpp"
#include "sys/eintr.hpp"
#include "sys/fd_owner.hpp"
#include "sys/make_room.hpp"
#include "threads/cpus.hpp"
#include "threads/fork_park.hpp"
#include "threads/task_runner.hpp"
#include "threads/worker_threads.hpp"
#include "walk/preorder.hpp"
#include "walk/store_sink.hpp"
#include "walk/tree_records.hpp"
#include "walk/walk_context.hpp"
#include "walk/walk_crew.hpp"
#include "walk/walk_tree.hpp"

namespace {

constexpr size_t trimFrom = 64 * 1024;              // records from which a scan returns its heap
constexpr size_t keptOnInterrupt = 64 * 1024;       // records an interrupted scan keeps at most
constexpr size_t recordsOnThreadsFrom = 64 * 1024;  // records from which threads make the store

// Opens the root: a status, with `out` left closed for a directory that permission keeps
// closed. Only a failure is looked at again, to tell what the root is.
int32_t openRoot(const char *root, fdOwner &out) {
  const int fd = retryOnEintr([&] { return ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd >= 0) {
    out.reset(fd);
    return scanOk;
  }
  const int openError = errno;
  struct stat st;
  if (::stat(root, &st) != 0) return isAbsent(errno) ? scanMissing : scanFsError;
  if (!S_ISDIR(st.st_mode)) return scanNotDirectory;
  return openError == EACCES ? scanOk : statusOfErrno(openError);
}

// Walks `root` and fills the store with its records, their names handed to it; returns the
// walk's status. Throws std::bad_alloc.
int32_t walkInto(const char *root, poller &poll, const interruptCheck &interrupt, unsigned cpus) {
  // The root is opened once, here: every thread reaches the tree from this descriptor, and
  // the path is never read again.
  fdOwner rootFd;
  const int32_t opened = openRoot(root, rootFd);
  if (opened != scanOk || rootFd.get() < 0) return opened;

  // Records point at names that the walkers hold until the store adopts them: whatever leaves
  // this function before that leaves the store empty.
  struct emptyUnlessKept {
    bool kept = false;
    ~emptyUnlessKept() {
      if (kept) return;
      files.clear();
      fileMap.clear();
    }
  } store;
  dirNode rootNode;
  walkContext walk(rootFd.get(), root, &rootNode, cpus > 1);
  storeSinks sinks;
  walkCrew crew(walk, sinks, poll, cpus);
  crew.run();
  // A child forked during the walk: the workers' parts of the tree stayed in the parent.
  if (poll.workersLost()) return scanInterrupted;
  // Every thread has finished or given up; nothing else touches the tree now.
  size_t expected = 0;
  for (const auto &s : sinks.all()) expected += s->records;
  int32_t status = scanOk;
  bool made = false;
  if (!poll.stopped() && walk.failures().version() == 0 && cpus > 1 &&
      expected >= recordsOnThreadsFrom && expected <= maxRecords) {
    std::vector<dirNode *> others;
    for (const auto &w : crew.walkers()) {
      for (const auto &n : w->nodes) others.push_back(n.get());
    }
    try {
      taskRunner runner(cpus, interrupt);
      status = recordsInParallel(&rootNode, others, runner, cpus);
      made = status == scanOk;
    } catch (const std::bad_alloc &) {
      files.clear();  // half written: one thread may still do with less
      status = scanOk;
    }
  }
  if (!made) {
    // A place the walk did not reach comes after a failure, so flatten stops before it,
    // unless the walk was stopped, or memory ran out where no failure could be noted.
    const bool stopped = poll.stopped() || status == scanInterrupted;
    status = flatten(&rootNode, expected, stopped ? scanInterrupted : scanOtherError, poll,
                     stopped ? keptOnInterrupt : SIZE_MAX);
    if (stopped) status = scanInterrupted;
  }
  for (const auto &s : sinks.all()) adoptNames(s->names.chunks);
  store.kept = true;
  return status;
}

// Indexes the longest prefix of the first `count` records that memory allows, halving it each
// time the index's table cannot be had; the records past it go. Returns the prefix's length.
size_t indexPrefix(size_t count) {
  for (;;) {
    try {
      fileMap.assign(files.data(), count);
      files.resize(count);  // smaller: never allocates
      return count;
    } catch (const std::bad_alloc &) {
      if (count == 0) return 0;  // never: an empty index needs no memory
      count /= 2;
    }
  }
}

// Builds the index over the records. Returns the scan's status; scanOtherError when memory ran
// out on the way, with the longest prefix of the walk that could be indexed; or scanInterrupted
// when `interrupt` asks to stop on the way, with a short prefix of the walk and its index.
int32_t indexRecords(int32_t status, const interruptCheck &interrupt, unsigned cpus) {
  if (status != scanInterrupted) {
    try {
      taskRunner runner(cpus, interrupt);
      if (fileMap.assign(files.data(), files.size(), cpus > 1 ? &runner : nullptr)) return status;
      status = scanInterrupted;
    } catch (const std::bad_alloc &) {
      // A short index would answer -3 for names the store holds: the store keeps only what the
      // index can know.
      const size_t count = files.size();
      return indexPrefix(count) == count ? status : scanOtherError;
    }
  }
  // Stopped: no time for a long index. The first records of the walk, indexed, are a
  // consistent store that a caller may still look at.
  indexPrefix(std::min(files.size(), keptOnInterrupt));
  return status;
}

}  // namespace

int32_t populateData(const char *root, const interruptCheck &interrupt) {
  clearStore();
  if (root == nullptr) return scanMissing;
  poller poll(interrupt);
  const unsigned cpus = usableCpus();
  int32_t status;
  try {
    status = walkInto(root, poll, interrupt, cpus);
  } catch (const std::exception &) {  // not a thread's forced unwinding, which goes on
    status = scanOtherError;          // exhausted memory, in practice
  }
  // The walk's tree is gone, freed into heaps that keep what they had: a large walk gives it
  // back, before the index is built and whenever the store shrinks after one.
  static size_t largest = 0;
  largest = std::max(largest, files.size());
  if (largest >= trimFrom && !poll.stopped()) {
    ::malloc_trim(0);
    largest = files.size();
  }
  return indexRecords(status, interrupt, cpus);
}
