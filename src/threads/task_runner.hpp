// Phases of independent tasks on the calling thread and a few workers, interruptible within tasks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "threads/fork_park.hpp"
#include "threads/poller.hpp"
#include "threads/worker_threads.hpp"

// Runs phases of independent tasks on up to `threads` threads, the calling thread among them.
// The calling thread looks at `interrupt` between its tasks, while it waits, and inside its tasks
// when they ask shouldStop(); when that asks to stop, no further task starts, the running ones
// stop at their next look at shouldStop() (every task looks at least every millisecond of its
// work, or is shorter than that), and run() returns false. A task that
// throws does the same, and run() then throws its exception once every thread is out of the
// phase. Threads start with the first phase that has work for them, and are joined when the
// runner goes. In a child forked from inside the call, the phase ends at once, interrupted: its
// workers stayed in the parent.
class taskRunner {
 public:
  taskRunner(unsigned threads, const interruptCheck &interrupt)
      : wanted_(threads < 1 ? 1 : threads), poll_(interrupt), caller_(::pthread_self()) {}
  taskRunner(unsigned, interruptCheck &&) = delete;  // the check is kept by reference
  taskRunner(const taskRunner &) = delete;
  taskRunner &operator=(const taskRunner &) = delete;
  ~taskRunner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    threads_.join();
  }

  // Runs fn(i) for every i in [0, count); returns false when interrupted, and throws what a
  // task threw.
  bool run(size_t count, const std::function<void(size_t)> &fn) {
    if (poll_.stopped()) return false;
    if (count == 0) return true;
    startThreads(count);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn_ = &fn;
      count_ = count;
      next_.store(0);
      cancel_.store(poll_.stopped());
      done_ = 0;
      ++phase_;
    }
    cv_.notify_all();
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= count) break;
      if (!cancel_.load(std::memory_order_relaxed)) runTask(fn, i);
      finish();
      if (poll_.tick()) cancel_.store(true);  // the tasks not yet started are passed over
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Every thread out of this phase's loop, so none takes a task of the next one with this
    // phase's function.
    while ((done_ < count || busy_ > 0) && !poll_.workersLost()) {
      cv_.wait_for(lock, std::chrono::milliseconds(5));
      lock.unlock();
      if (poll_.tick()) cancel_.store(true);
      lock.lock();
    }
    fn_ = nullptr;
    if (poll_.workersLost()) return false;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return !poll_.stopped();
  }

  bool stopped() const { return poll_.stopped(); }

  // For a task's own loop, every fraction of a millisecond of its work: true once the phase is
  // given up, and the task's results will not be used. On the calling thread it also keeps the
  // interrupt check on time, so that a task there does not hold back a signal's handler.
  // On a worker it is a safe point, where a fork from inside the call may park it.
  bool shouldStop() {
    if (cancel_.load(std::memory_order_relaxed)) return true;
    if (!::pthread_equal(::pthread_self(), caller_)) {
      forkPark::park();
    } else if (poll_.tick()) {
      cancel_.store(true);
    }
    return cancel_.load(std::memory_order_relaxed);
  }

 private:
  // Runs one task; what it throws is kept (the first only), and the tasks not yet started are
  // passed over. The forced unwinding of an ending thread goes on through.
  void runTask(const std::function<void(size_t)> &fn, size_t i) {
    try {
      fn(i);
    }
    PELMOR_PASS_FORCED_UNWIND
    catch (...) {
      cancel_.store(true);
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (++done_ == count_) cv_.notify_all();
  }

  void startThreads(size_t count) {
    while (threads_.size() + 1 < wanted_ && threads_.size() + 1 < count) {
      if (!threads_.start([this] { work(); })) {
        wanted_ = static_cast<unsigned>(threads_.size() + 1);  // go on with what started
        break;
      }
    }
  }

  void work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (!quit_ && (phase_ == seen || fn_ == nullptr)) {
        if (!forkPark::parkInWait(lock)) {
          cv_.wait_for(lock, std::chrono::milliseconds(forkPark::waitSliceMs));
        }
      }
      if (quit_) return;
      seen = phase_;
      const std::function<void(size_t)> *fn = fn_;
      const size_t count = count_;
      ++busy_;
      lock.unlock();
      for (;;) {
        const size_t i = next_.fetch_add(1);
        if (i >= count) break;
        if (!cancel_.load(std::memory_order_relaxed)) runTask(*fn, i);
        finish();
        forkPark::park();
      }
      lock.lock();
      if (--busy_ == 0) cv_.notify_all();
    }
  }

  unsigned wanted_;
  poller poll_;
  const pthread_t caller_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(size_t)> *fn_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> cancel_{false};
  std::exception_ptr failure_;  // what a task of this phase threw; under mu_
  size_t done_ = 0;
  size_t busy_ = 0;  // threads inside a phase's loop
  uint64_t phase_ = 0;
  bool quit_ = false;
  workerThreads threads_;  // last: joined first
};
