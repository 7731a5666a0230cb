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
  // writer; the writer lists what it waits for itself when none has begun it.
  ncduWindow(size_t mostAhead, size_t mostBytes) : mostAhead_(mostAhead), mostBytes_(mostBytes) {}
  ncduWindow(const ncduWindow &) = delete;
  ncduWindow &operator=(const ncduWindow &) = delete;

  // Adds jobs not begun; throws std::bad_alloc, with none of them added.
  void add(std::vector<std::unique_ptr<ncduJob>> &jobs);
  // Whether some job is not begun.
  bool hasWork();

  // A job taken ahead of the writer, once listed: its listing and its subdirectories' jobs.
  struct listed {
    ncduJob *job = nullptr;  // none yet
    std::unique_ptr<ncduListing> listing;
    std::vector<std::unique_ptr<ncduJob>> *children = nullptr;
  };
  // For a worker: hands in what it listed, then takes the earliest job not begun once there is
  // room ahead, in one hold of the lock; waits for one in short slices, parking for a fork
  // between them. Null once the export stops. Throws std::bad_alloc, with nothing handed in.
  std::unique_ptr<ncduJob> take(listed done);
  // Hands in what the writer listed ahead of itself; throws std::bad_alloc, with nothing changed.
  void finish(listed done);

  // For the writer, which waits for `slot`: its listing once done; or its job, when no worker
  // has begun it, for the writer to list; or, while a worker lists it, the earliest job not
  // begun for the writer to list meanwhile (`ahead` set), when there is room ahead; or none of
  // them, after a short wait.
  struct awaited {
    std::unique_ptr<ncduListing> listing;
    std::unique_ptr<ncduJob> job;
    bool ahead = false;
  };
  awaited await(ncduSlot &slot);

  // Every wait ends, and no job is taken again.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  void push(std::unique_ptr<ncduJob> job);
  std::unique_ptr<ncduJob> pop();
  bool roomAhead() const { return ahead_.load() < mostAhead_ && bytes_.load() < mostBytes_; }
  // Whether half the window is free again: workers that wait for room are woken only then, so
  // that they come back for many listings at a time, not one each time the writer takes one.
  bool halfFree() const {
    return ahead_.load() <= mostAhead_ / 2 && bytes_.load() <= mostBytes_ / 2;
  }
  // For the writer: the listing of a slot done, taken without the lock.
  std::unique_ptr<ncduListing> takeDone(ncduSlot &slot);
  // Under the lock: the listing put in its slot, its subdirectories' jobs added.
  void handIn(listed &done);
  // After the lock: the waiters that what was handed in may let go on.
  void wakeFor(size_t jobs, bool writerWaits);

  const size_t mostAhead_;
  const size_t mostBytes_;
  std::mutex mu_;
  std::condition_variable workers_;                // a job or room ahead came, or the export stops
  std::condition_variable writer_;                 // its listing is done, or the export stops
  std::vector<std::unique_ptr<ncduJob>> pending_;  // a heap, the earliest in walk order on top
  // Changed under the lock but for the writer's taking of a listing done, which lowers both;
  // roomWait_ is set before a worker's last look at them, and read after the writer lowers them,
  // so that a worker that waits for room is seen (both orders sequentially consistent).
  std::atomic<size_t> ahead_{0};  // jobs taken ahead of the writer whose listings it has not taken
  std::atomic<size_t> bytes_{0};  // what the listings done and not taken weigh
  std::atomic<bool> roomWait_{false};  // some worker waits for room ahead
  size_t idle_ = 0;                    // workers waiting for a job
  ncduSlot *awaited_ = nullptr;        // the slot the writer waits for, while it does
  std::atomic<bool> stopped_{false};   // changed under the lock, read without it
};
