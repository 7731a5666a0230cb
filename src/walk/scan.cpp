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
#include "walk/tree_records.hpp"
#include "walk/walk_context.hpp"
#include "walk/walk_tree.hpp"
#include "walk/walker.hpp"

namespace {

constexpr int64_t spawnAfterNs = 1000 * 1000;       // a walk shorter than this starts no thread
constexpr int64_t moreEveryNs = 2 * 1000 * 1000;    // at most one thread more this often
constexpr unsigned slowThreadsPerCpu = 4;           // threads per CPU while the disk is slow
constexpr size_t workerKeepsOpen = 4;               // descriptors a started worker keeps open
constexpr size_t callerKeepsOpen = 16;              // and the calling thread
constexpr size_t sparedDescriptors = 32;            // left to the rest of the process
constexpr size_t trimFrom = 64 * 1024;              // records from which a scan returns its heap
constexpr size_t keptOnInterrupt = 64 * 1024;       // records an interrupted scan keeps at most
constexpr size_t recordsOnThreadsFrom = 64 * 1024;  // records from which threads make the store

// Descriptors this process can still open.
size_t freeDescriptors() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  size_t open = 0;
  fdOwner dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(buffer + at);
      at += d->d_reclen;
      if (d->d_name[0] != '.') ++open;
    }
  }
  return rl.rlim_cur > open ? static_cast<size_t>(rl.rlim_cur) - open : 0;
}

// The threads of one walk: the calling thread, and the workers it starts. Workers are joined
// before the crew goes, however the walk ends.
class walkCrew {
 public:
  walkCrew(walkContext &walk, poller &poll, unsigned cpus)
      : walk_(walk), poll_(poll), cpus_(cpus), caller_(*this), started_(walk) {}
  walkCrew(const walkCrew &) = delete;
  walkCrew &operator=(const walkCrew &) = delete;
  ~walkCrew() { finish(); }

  // Walks on the calling thread until the walk is over, then stops and joins the workers.
  void run() {
    walkers_.push_back(std::make_unique<walker>(walk_, callerKeepsOpen));
    start_ = nowNs();
    walkers_.front()->work(caller_);
    finish();
  }

  const std::vector<std::unique_ptr<walker>> &walkers() const { return walkers_; }

 private:
  // The calling thread: it does the crew's duties between tasks and while it waits.
  class callerRole : public walkRole {
   public:
    explicit callerRole(walkCrew &crew) : crew_(crew) {}
    void duties() override { crew_.duties(); }
    bool waitsInSteps() const override { return true; }
    void backOff() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

   private:
    walkCrew &crew_;
  };

  // A started worker: it leaves when descriptors run short, for the calling thread to go on.
  // Between its tasks and every few entries it is at a safe point, where a fork may park it.
  class startedRole : public walkRole {
   public:
    explicit startedRole(walkContext &walk) : walk_(walk) {}
    void duties() override { forkPark::park(); }
    bool retires() const override { return walk_.underPressure(); }

   private:
    walkContext &walk_;
  };

  void finish() {
    walk_.stop();
    threads_.join();
  }

  void duties() {
    const int64_t now = nowNs();
    if (!spawned_ && now - start_ >= spawnAfterNs && walk_.tasks().hasWork()) {
      spawned_ = true;
      startWorkers(cpus_ - 1);
    }
    if (spawned_ && walk_.takeSlow() && now - lastMore_ >= moreEveryNs &&
        threads_.size() + 1 < std::min(cpus_ * slowThreadsPerCpu, maxWorkers)) {
      lastMore_ = now;
      startWorkers(1);
    }
    if (poll_.tick()) walk_.stop();
  }

  // Starts up to `count` workers, as descriptors and the system allow.
  void startWorkers(size_t count) {
    if (count == 0 || walk_.underPressure()) return;
    const size_t spare = freeDescriptors();
    if (spare < sparedDescriptors + workerKeepsOpen + 2) return;
    count = std::min(count, (spare - sparedDescriptors) / (workerKeepsOpen + 2));
    for (size_t i = 0; i < count; ++i) {
      try {
        makeRoom(walkers_);
        walkers_.push_back(std::make_unique<walker>(walk_, workerKeepsOpen));
      } catch (const std::bad_alloc &) {
        return;
      }
      walker *w = walkers_.back().get();
      walk_.workerJoined();
      if (!threads_.start([this, w] {
            w->work(started_);
            walk_.workerLeft();
          })) {
        walk_.workerLeft();
        walkers_.pop_back();
        return;  // the walk goes on with the threads it has
      }
    }
  }

  walkContext &walk_;
  poller &poll_;
  const unsigned cpus_;
  callerRole caller_;
  startedRole started_;
  int64_t start_ = 0;
  int64_t lastMore_ = 0;
  bool spawned_ = false;
  std::vector<std::unique_ptr<walker>> walkers_;
  workerThreads threads_;  // last: joined first
};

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
  walkCrew crew(walk, poll, cpus);
  crew.run();
  // A child forked during the walk: the workers' parts of the tree stayed in the parent.
  if (poll.workersLost()) return scanInterrupted;
  // Every thread has finished or given up; nothing else touches the tree now.
  size_t expected = 0;
  for (const auto &w : crew.walkers()) expected += w->records;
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
  for (const auto &w : crew.walkers()) adoptNames(w->names.chunks);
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
