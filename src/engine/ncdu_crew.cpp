// The export's threads: when the calling thread starts workers, what it does while it waits,
// and a worker's loop.
#include "engine/ncdu_crew.hpp"

#include <new>

#include "sys/make_room.hpp"

namespace {

constexpr int64_t spawnAfterNs = 1000 * 1000;  // an export shorter than this starts no thread

}  // namespace

std::unique_ptr<ncduListing> ncduCrew::listingOf(ncduSlot &slot) {
  for (;;) {
    if (poll_.tick()) window_.stop();
    if (window_.stopped()) return nullptr;
    ncduWindow::awaited got = window_.await(slot);
    if (got.listing) return std::move(got.listing);
    if (!got.job) continue;
    std::unique_ptr<ncduListing> listing = own_.list(*got.job, caller_, children_);
    if (!listing) return nullptr;
    if (!got.ahead) {
      window_.add(children_);
      return listing;
    }
    window_.finish(ncduWindow::listed{got.job.get(), std::move(listing), &children_});
  }
}

bool ncduCrew::duties() {
  if (!spawned_ && nowNs() - start_ >= spawnAfterNs && window_.hasWork()) {
    spawned_ = true;
    startWorkers();
  }
  if (poll_.tick()) window_.stop();
  return window_.stopped();
}

void ncduCrew::startWorkers() {
  for (size_t i = 0; i < workers_; ++i) {
    try {
      makeRoom(listers_);
      listers_.push_back(std::make_unique<ncduLister>(tree_));
    } catch (const std::bad_alloc &) {
      return;  // the export goes on with the threads it has
    }
    ncduLister *lister = listers_.back().get();
    if (!threads_.start([this, lister] { work(*lister); })) {
      listers_.pop_back();
      return;
    }
  }
}

void ncduCrew::work(ncduLister &lister) {
  workerRole role(window_);
  std::vector<std::unique_ptr<ncduJob>> children;
  try {
    ncduWindow::listed done;
    std::unique_ptr<ncduJob> job;
    for (;;) {
      forkPark::park();
      job = window_.take(std::move(done));
      if (!job) return;
      std::unique_ptr<ncduListing> listing = lister.list(*job, role, children);
      if (!listing) return;
      done = ncduWindow::listed{job.get(), std::move(listing), &children};
    }
  }
  PELMOR_PASS_FORCED_UNWIND
  catch (...) {  // out of memory: the export stops, and says so
    outOfMemory_.store(true, std::memory_order_relaxed);
    window_.stop();
  }
}
