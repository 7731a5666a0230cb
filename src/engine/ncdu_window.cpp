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
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.reserve(pending_.size() + jobs.size());
    for (auto &job : jobs) push(std::move(job));
    wake = idle_ > 0 && roomAhead();
  }
  jobs.clear();
  if (wake) workers_.notify_one();  // which wakes the next, while there is work for it
}

bool ncduWindow::hasWork() {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_.empty();
}

void ncduWindow::handIn(listed &done) {
  pending_.reserve(pending_.size() + done.children->size());
  for (auto &child : *done.children) push(std::move(child));
  done.children->clear();
  bytes_ += done.listing->weight();
  done.job->slot->listing = std::move(done.listing);
  done.job->slot->now.store(ncduSlot::state::done, std::memory_order_release);
}

std::unique_ptr<ncduJob> ncduWindow::take(listed done) {
  std::unique_lock<std::mutex> lock(mu_);
  bool writerWaits = false;
  if (done.job != nullptr) {
    writerWaits = awaited_ == done.job->slot;
    handIn(done);
  }
  while (!stopped_ && (pending_.empty() || !roomAhead())) {
    if (writerWaits) {
      writerWaits = false;
      lock.unlock();
      writer_.notify_one();
      lock.lock();
      continue;
    }
    if (!forkPark::parkInWait(lock)) {
      if (!pending_.empty()) {
        roomWait_.store(true);
        if (roomAhead()) continue;  // the writer made room before it could see the flag
      }
      ++idle_;
      workers_.wait_for(lock, std::chrono::milliseconds(forkPark::waitSliceMs));
      --idle_;
    }
  }
  if (stopped_) return nullptr;
  std::unique_ptr<ncduJob> job = pop();
  job->slot->now = ncduSlot::state::taken;
  ++ahead_;
  // Wakes one more worker while there is work and room for it: each woken one wakes the next.
  const bool wakeWorker = idle_ > 0 && !pending_.empty() && roomAhead();
  lock.unlock();
  if (writerWaits) writer_.notify_one();
  if (wakeWorker) workers_.notify_one();
  return job;
}

void ncduWindow::finish(listed done) {
  bool wakeWorker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handIn(done);
    wakeWorker = idle_ > 0 && !pending_.empty() && roomAhead();
  }
  if (wakeWorker) workers_.notify_one();
}

std::unique_ptr<ncduListing> ncduWindow::takeDone(ncduSlot &slot) {
  std::unique_ptr<ncduListing> listing = std::move(slot.listing);
  bytes_.fetch_sub(listing->weight());
  ahead_.fetch_sub(1);
  if (roomWait_.load() && halfFree()) {
    {
      // Taken so that a worker between its last look and its wait is already waiting.
      std::lock_guard<std::mutex> lock(mu_);
      roomWait_.store(false);
    }
    workers_.notify_all();  // room ahead, for many listings
  }
  return listing;
}

ncduWindow::awaited ncduWindow::await(ncduSlot &slot) {
  awaited got;
  if (slot.now.load(std::memory_order_acquire) == ncduSlot::state::done) {
    got.listing = takeDone(slot);
    return got;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (slot.now == ncduSlot::state::taken && !stopped_) {
    if (!pending_.empty() && roomAhead()) {
      // A worker lists it: the writer lists the earliest job not begun meanwhile.
      got.job = pop();
      got.job->slot->now = ncduSlot::state::taken;
      ++ahead_;
      got.ahead = true;
      return got;
    }
    awaited_ = &slot;
    writer_.wait_for(lock, writerSlice);
    awaited_ = nullptr;
  }
  if (slot.now == ncduSlot::state::done) {
    lock.unlock();
    got.listing = takeDone(slot);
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
