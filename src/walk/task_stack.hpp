// The walk's work: a stack of tasks shared by its threads, with the lock-and-notify protocol in
// one place. The most recently listed directory's subdirectories are on top, first listed first.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "threads/fork_park.hpp"

struct dirNode;
struct entryRun;

// A unit of work: list a directory (run == null), or look at a run of its entries.
struct task {
  dirNode *node;
  entryRun *run;
};

// What a thread taking tasks is to the walk: the calling thread, which has duties to do while
// it waits, or a started worker, which may be asked to retire.
class walkRole {
 public:
  virtual ~walkRole() = default;
  // Runs on this thread between tasks and while it waits; never with the stack's lock held.
  virtual void duties() {}
  // Returns whether this thread must leave the walk to the others now.
  virtual bool retires() const { return false; }
  // Returns whether this thread waits for work in short steps, doing its duties between them.
  virtual bool waitsInSteps() const { return false; }
  // Runs after this thread gave a task back for want of a descriptor.
  virtual void backOff() {}
};

class taskStack {
 public:
  // The walk's first task. Called before any thread takes one.
  void seed(const task &first) {
    std::lock_guard<std::mutex> lock(mu_);
    stack_.push_back(first);
    outstanding_ = 1;
  }

  // The walk's first tasks instead of the one seeded: a listing of each of `n` directories,
  // dirs[0] taken first. Called before any thread takes one; throws std::bad_alloc.
  void reseed(dirNode *const *dirs, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    stack_.clear();
    stack_.reserve(n);
    for (size_t i = n; i-- > 0;) stack_.push_back(task{dirs[i], nullptr});
    outstanding_ = n;
  }

  // Queues one task, taken next; throws std::bad_alloc, queueing nothing.
  void push(const task &t) {
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stack_.push_back(t);
      ++outstanding_;
      waiting = waiting_;
    }
    wake(1, waiting);
  }

  // Queues a listing of each of `n` directories so that dirs[0] is taken first; throws
  // std::bad_alloc, queueing none.
  void pushListings(dirNode *const *dirs, size_t n) {
    if (n == 0) return;
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stack_.capacity() - stack_.size() < n) {
        stack_.reserve(std::max(stack_.size() + n, 2 * stack_.capacity()));
      }
      for (size_t i = n; i-- > 0;) stack_.push_back(task{dirs[i], nullptr});
      outstanding_ += n;
      waiting = waiting_;
    }
    wake(n, waiting);
  }

  // Gives back a task that could not run yet (no descriptor to be had); it counts as still
  // outstanding. Throws std::bad_alloc.
  void giveBack(const task &t) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stack_.push_back(t);
    }
    cv_.notify_all();
  }

  // Takes the next task for `role`; false when the walk is over for it: no work is left, the
  // walk was stopped, or the role retires.
  bool take(task &out, walkRole &role) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stopped_ || outstanding_ == 0 || role.retires()) return false;
      if (!stack_.empty()) {
        out = stack_.back();
        stack_.pop_back();
        return true;
      }
      ++waiting_;
      if (role.waitsInSteps()) {
        cv_.wait_for(lock, std::chrono::milliseconds(5));
        --waiting_;
        lock.unlock();
        role.duties();
        lock.lock();
      } else {
        if (!forkPark::parkInWait(lock)) {
          cv_.wait_for(lock, std::chrono::milliseconds(forkPark::waitSliceMs));
        }
        --waiting_;
      }
    }
  }

  // Returns whether a thread that wants work would find some now.
  bool hasWork() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !stack_.empty();
  }

  // A task taken has ended, with what it found queued.
  void finished() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--outstanding_ == 0) cv_.notify_all();
  }

  // Ends the walk for every thread: those waiting wake, and no task is handed out again.
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Wakes every waiting thread to look at its role again.
  void wakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

 private:
  // Wakes a thread for each of `tasks` new ones, of the `waiting` ones; all of them only when
  // there are as many tasks, since a crew of hundreds waiting on a slow file system would
  // otherwise all wake for one.
  void wake(size_t tasks, size_t waiting) {
    if (waiting == 0) return;
    if (tasks >= waiting) {
      cv_.notify_all();
    } else {
      for (size_t i = 0; i < tasks; ++i) cv_.notify_one();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<task> stack_;
  size_t outstanding_ = 0;  // tasks queued or running
  size_t waiting_ = 0;      // threads waiting for one
  bool stopped_ = false;
};
