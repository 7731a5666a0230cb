// The mapped count: a large regular file counted from mappings of the page cache, a window at a
// time per thread, split over the CPUs for very large ones, under the SIGBUS guard.
#include "lines/mapped_count.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "lines/bus_guard.hpp"
#include "threads/cpus.hpp"
#include "threads/fork_park.hpp"
#include "threads/worker_threads.hpp"

namespace {

constexpr size_t mapWindow = size_t{8} << 20;  // mapped at a time, per thread: memory stays flat
constexpr uint64_t perThread = uint64_t{64} << 20;  // a thread for every this much
constexpr int waitSliceMs = 20;

// One thread's share of a mapped count: [from, to), counted a window at a time.
struct rangeCount {
  uint64_t lines = 0;
  char last = '\n';
  uint64_t reached = 0;  // counted up to here: `to` unless the count was cut short
};

// Counts [from, to) of `fd` through mappings into `out`. Stops early, with `out` at a window
// boundary or at the file's new end, when the file shrinks, a mapping fails, or `stop` says so.
// The results of a window are kept only once every load of it is done and the file is seen
// to still hold it.
void countRange(int fd, uint64_t from, uint64_t to, rangeCount &out, const std::atomic<bool> &stop,
                poller *caller) {
  busWindow window;
  out.reached = from;
  while (out.reached < to) {
    if (caller == nullptr) forkPark::park();  // a worker, between windows: a safe point
    if (stop.load(std::memory_order_relaxed) || (caller != nullptr && caller->tick())) break;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(mapWindow, to - out.reached));
    void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(out.reached));
    if (map == MAP_FAILED) break;
    // A file cut short inside the window's last page gives zeros past its end, not SIGBUS:
    // count only what the file holds now.
    struct stat st;
    size_t limit = 0;
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > out.reached) {
      limit = static_cast<size_t>(
          std::min<uint64_t>(length, static_cast<uint64_t>(st.st_size) - out.reached));
    }
    size_t lines = 0;
    char last = 0;
    const bool counted =
        limit > 0 && window.count(static_cast<const char *>(map), limit, lines, last, stop, caller);
    ::munmap(map, length);
    // A cut during the count may have given zeros too: the window stands only if the file
    // still reaches its end.
    if (!counted || ::fstat(fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < out.reached + limit) {
      break;
    }
    out.lines += lines;
    out.last = last;
    out.reached += limit;
    if (limit < length) break;  // the file shrank: the rest is read()'s
  }
}

}  // namespace

void countMapped(int fd, uint64_t size, lineTally &tally, poller &poll) {
  const busHold bus;
  if (!bus.held()) return;
  const uint64_t from = tally.offset;
  const uint64_t span = size - from;
  size_t threads = static_cast<size_t>(
      std::min<uint64_t>(usableCpus(), std::max<uint64_t>(1, span / perThread)));
  // Each share starts on a window boundary, as mappings start on page boundaries.
  const uint64_t share = (span / threads + mapWindow - 1) / mapWindow * mapWindow;
  threads = static_cast<size_t>((span + share - 1) / share);
  std::atomic<bool> stop{false};
  std::vector<rangeCount> counts;
  std::vector<char> started;
  try {
    counts.resize(threads);
    started.assign(threads, 0);
  } catch (const std::bad_alloc &) {
    threads = 1;
    counts.assign(1, rangeCount{});
    started.assign(1, 0);
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
  {
    workerThreads pool;
    for (size_t i = 1; i < threads; ++i) {
      const uint64_t a = from + i * share, b = std::min(size, a + share);
      rangeCount *out = &counts[i];
      started[i] = pool.start([=, &stop, &mu, &cv, &finished] {
        countRange(fd, a, b, *out, stop, nullptr);
        std::lock_guard<std::mutex> lock(mu);
        ++finished;
        cv.notify_all();
      });
    }
    countRange(fd, from, std::min(size, from + share), counts[0], stop, &poll);
    // Shares whose thread did not start are the calling thread's.
    size_t mine = 1;
    for (size_t i = 1; i < threads; ++i) {
      if (started[i]) continue;
      ++mine;
      const uint64_t a = from + i * share;
      countRange(fd, a, std::min(size, a + share), counts[i], stop, &poll);
    }
    // The handlers run without the lock: one that forks waits for the workers to park, and a
    // worker that ends takes it. In a child forked meanwhile, the workers are not there to end.
    std::unique_lock<std::mutex> lock(mu);
    while (finished + mine < threads) {
      lock.unlock();
      if (poll.stopped() || poll.tick()) stop.store(true);
      lock.lock();
      if (poll.workersLost()) break;
      cv.wait_for(lock, std::chrono::milliseconds(waitSliceMs));
    }
  }
  // The shares in order, up to the first that was cut short.
  for (size_t i = 0; i < threads; ++i) {
    const uint64_t a = from + i * share, b = std::min(size, a + share);
    const rangeCount &c = counts[i];
    tally.lines += c.lines;
    if (c.reached > a) tally.last = c.last;
    tally.offset = c.reached;
    if (c.reached < b) break;
  }
}
