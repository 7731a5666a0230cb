// The export's threads: the calling thread, which writes the listings in walk order, lists what
// it waits for when no worker has begun it and starts workers once the export proves long; and
// the workers, which list ahead of it. The workers are joined before the crew goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ncdu_lister.hpp"
#include "engine/ncdu_listing.hpp"
#include "engine/ncdu_window.hpp"
#include "threads/poller.hpp"
#include "threads/worker_threads.hpp"

class ncduCrew {
 public:
  // Starts at most `workers` threads besides the calling one.
  ncduCrew(const ncduTree &tree, ncduWindow &window, poller &poll, size_t workers)
      : tree_(tree),
        window_(window),
        poll_(poll),
        workers_(workers),
        caller_(*this),
        own_(tree),
        start_(nowNs()) {}
  ncduCrew(const ncduCrew &) = delete;
  ncduCrew &operator=(const ncduCrew &) = delete;
  ~ncduCrew() { finish(); }

  // For the writer: the listing of `slot`, listed here when no worker has begun it; null when
  // the export stops first (interrupted, or a worker ran out of memory). Throws std::bad_alloc.
  std::unique_ptr<ncduListing> listingOf(ncduSlot &slot);
  // Whether a worker ran out of memory, which stopped the export.
  bool outOfMemory() const { return outOfMemory_.load(std::memory_order_relaxed); }
  // Stops the workers and joins them.
  void finish() {
    window_.stop();
    threads_.join();
  }

 private:
  // The calling thread: its duties are the crew's.
  class callerRole : public ncduRole {
   public:
    explicit callerRole(ncduCrew &crew) : crew_(crew) {}
    bool stops() override { return crew_.duties(); }

   private:
    ncduCrew &crew_;
  };

  // A started worker: between its jobs and before each entry it is at a safe point, where a
  // fork may park it.
  class workerRole : public ncduRole {
   public:
    explicit workerRole(const ncduWindow &window) : window_(window) {}
    bool stops() override {
      forkPark::park();
      return window_.stopped();
    }

   private:
    const ncduWindow &window_;
  };

  // Starts the workers once the export proves long and has jobs for them; looks at the poller.
  // Returns whether the export stops.
  bool duties();
  void startWorkers();
  // A worker's loop: jobs taken in walk order until the export stops.
  void work(ncduLister &lister);

  const ncduTree &tree_;
  ncduWindow &window_;
  poller &poll_;
  const size_t workers_;
  callerRole caller_;
  ncduLister own_;  // the calling thread's
  std::vector<std::unique_ptr<ncduJob>> children_;
  const int64_t start_;
  bool spawned_ = false;
  std::atomic<bool> outOfMemory_{false};
  std::vector<std::unique_ptr<ncduLister>> listers_;
  workerThreads threads_;  // last: joined first
};
