// The walk's stop rule: a failure at place P cancels all work after P, and only that. Work
// before P goes on, so the tree still holds everything a serial walk records before failing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "walk/walk_place.hpp"

class stopRule {
 public:
  // Notes a failure at `at`; the earliest noted stands.
  void failedAt(walkPlace at) {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_.load(std::memory_order_relaxed) != 0 && !before(at, first_)) return;
    first_ = at;
    count_.fetch_add(1, std::memory_order_release);
  }

  // Returns whether the work at `at` comes after a noted failure, and so is not needed.
  bool cancels(walkPlace at) const {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    return before(first_, at);
  }

  // Changes whenever an earlier failure is noted: a thread that saw the same value last time
  // need not ask again.
  uint64_t version() const { return count_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  walkPlace first_{nullptr, 0};
  std::atomic<uint64_t> count_{0};
};
