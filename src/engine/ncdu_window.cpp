// The export's directories between its threads: the heap of jobs in walk order, the bound of
// listings ahead of the writer, and the lock and the waits around them.
#include "engine/ncdu_window.hpp"

#include <algorithm>
#include <chrono>

#include "sys/bug.hpp"
#include "threads/fork_park.hpp"

namespace {

// The heap's order: the job later in walk order sinks, so that the earliest is on top. A
// directory comes after its parent and before its parent's later subdirectories: its place is
// its index path, compared component by component.
bool later(const std::unique_ptr<ncduJob> &a, const std::unique_ptr<ncduJob> &b) {
  return b->order < a->order;
}

constexpr auto writerSlice = std::chrono::milliseconds(2);  // the writer's waits, between polls

}  // namespace

void ncduWindow::push(std::unique_ptr<ncduJob> job) {
  pending_.push_back(std::move(job));  // room was made
  std::push_heap(pending_.begin(), pending_.end(), later);
}

std::unique_ptr<ncduJob> ncduWindow::pop() {
  std::pop_heap(pending_.begin(), pending_.end(), later);
  std::unique_ptr<ncduJob> job = std::move(pending_.back());
  pending_.pop_back();
  return job;
}

void ncduWindow::add(std::vector<std::unique_ptr<ncduJob>> &jobs) {
  if (jobs.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.reserve(pending_.size() + jobs.size());
    for (auto &job : jobs) push(std::move(job));
  }
  jobs.clear();
  workers_.notify_all();
}

bool ncduWindow::hasWork() {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_.empty();
}

std::unique_ptr<ncduJob> ncduWindow::take() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_ && (pending_.empty() || !roomAhead())) {
    if (!forkPark::parkInWait(lock)) {
      workers_.wait_for(lock, std::chrono::milliseconds(forkPark::waitSliceMs));
    }
  }
  if (stopped_) return nullptr;
  std::unique_ptr<ncduJob> job = pop();
  job->slot->now = ncduSlot::state::taken;
  ++ahead_;
  return job;
}

void ncduWindow::finish(ncduJob &job, std::unique_ptr<ncduListing> listing,
                        std::vector<std::unique_ptr<ncduJob>> &children) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.reserve(pending_.size() + children.size());
    for (auto &child : children) push(std::move(child));
    bytes_ += listing->weight();
    job.slot->listing = std::move(listing);
    job.slot->now = ncduSlot::state::done;
  }
  if (!children.empty()) workers_.notify_all();
  children.clear();
  writer_.notify_one();
}

ncduWindow::awaited ncduWindow::await(ncduSlot &slot) {
  awaited got;
  std::unique_lock<std::mutex> lock(mu_);
  if (slot.now == ncduSlot::state::taken && !stopped_) writer_.wait_for(lock, writerSlice);
  if (slot.now == ncduSlot::state::done) {
    got.listing = std::move(slot.listing);
    --ahead_;
    bytes_ -= got.listing->weight();
    lock.unlock();
    workers_.notify_one();  // room ahead
  } else if (slot.now == ncduSlot::state::pending) {
    // Everything before it in walk order is written: it is the earliest not begun.
    if (pending_.empty() || pending_.front()->slot != &slot) {
      failBug("ncdu export: the listing the writer waits for is not the earliest not begun");
    }
    got.job = pop();
    got.job->slot->now = ncduSlot::state::taken;
  }
  return got;
}

void ncduWindow::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_.store(true, std::memory_order_release);
  }
  workers_.notify_all();
  writer_.notify_all();
}
