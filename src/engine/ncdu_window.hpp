// The export's directories between its threads: the jobs not yet begun, taken earliest in walk
// order first, and the listings finished ahead of the writer, no more than a bound of them; the
// one lock and the waits around both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/ncdu_listing.hpp"

class ncduWindow {
 public:
  // At most `mostAhead` listings, and about `mostBytes` of them, are taken or held ahead of the
  // writer by the workers; the writer lists what it waits for itself when none has begun it.
  ncduWindow(size_t mostAhead, size_t mostBytes) : mostAhead_(mostAhead), mostBytes_(mostBytes) {}
  ncduWindow(const ncduWindow &) = delete;
  ncduWindow &operator=(const ncduWindow &) = delete;

  // Adds jobs not begun; throws std::bad_alloc, with none of them added.
  void add(std::vector<std::unique_ptr<ncduJob>> &jobs);
  // Whether some job is not begun.
  bool hasWork();

  // For a worker: the earliest job not begun, once there is room ahead; waits for one in short
  // slices, parking for a fork between them. Null once the export stops.
  std::unique_ptr<ncduJob> take();
  // For a worker: the listing of a job it took, and the jobs of its subdirectories. Throws
  // std::bad_alloc, with nothing changed.
  void finish(ncduJob &job, std::unique_ptr<ncduListing> listing,
              std::vector<std::unique_ptr<ncduJob>> &children);

  // For the writer, which waits for `slot`: its listing once done; or its job, when no worker
  // has begun it, for the writer to list; or neither, after a short wait.
  struct awaited {
    std::unique_ptr<ncduListing> listing;
    std::unique_ptr<ncduJob> job;
  };
  awaited await(ncduSlot &slot);

  // Every wait ends, and no job is taken again.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  void push(std::unique_ptr<ncduJob> job);
  std::unique_ptr<ncduJob> pop();
  bool roomAhead() const { return ahead_ < mostAhead_ && bytes_ < mostBytes_; }

  const size_t mostAhead_;
  const size_t mostBytes_;
  std::mutex mu_;
  std::condition_variable workers_;                // a job or room ahead came, or the export stops
  std::condition_variable writer_;                 // a listing is done, or the export stops
  std::vector<std::unique_ptr<ncduJob>> pending_;  // a heap, the earliest in walk order on top
  size_t ahead_ = 0;  // jobs the workers took whose listings the writer has not taken
  size_t bytes_ = 0;  // what the listings done and not taken weigh
  std::atomic<bool> stopped_{false};  // changed under the lock, read without it
};
