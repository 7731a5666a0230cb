// The threads of one walk: the calling thread, which starts workers once the walk proves long
// and more while the file system keeps them waiting, and the workers, joined before the crew
// goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "threads/fork_park.hpp"
#include "threads/poller.hpp"
#include "threads/worker_threads.hpp"
#include "walk/crew_sizing.hpp"
#include "walk/entry_sink.hpp"
#include "walk/walk_context.hpp"
#include "walk/walker.hpp"

// Descriptors this process can still open.
size_t freeDescriptors();

// The threads of one walk: the calling thread, and the workers it starts. Workers are joined
// before the crew goes, however the walk ends.
class walkCrew {
 public:
  walkCrew(walkContext &walk, sinkMaker &sinks, poller &poll, unsigned cpus)
      : walk_(walk), sinks_(sinks), poll_(poll), cpus_(cpus), caller_(*this), sizing_(cpus) {}
  walkCrew(const walkCrew &) = delete;
  walkCrew &operator=(const walkCrew &) = delete;
  ~walkCrew() { finish(); }

  // Walks on the calling thread until the walk is over, then stops and joins the workers.
  void run();

  const std::vector<std::unique_ptr<walker>> &walkers() const { return walkers_; }

 private:
  // The calling thread: it does the crew's duties between tasks and while it waits.
  class callerRole : public walkRole {
   public:
    explicit callerRole(walkCrew &crew) : crew_(crew) {}
    void duties() override { crew_.duties(); }
    bool waitsInSteps() const override { return true; }
    void backOff() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

   private:
    walkCrew &crew_;
  };

  // A started worker: it leaves when descriptors run short, for the calling thread to go on, or
  // when it is among the threads of a doubling that did not pay. Between its tasks and every
  // few entries it is at a safe point, where a fork may park it.
  class startedRole : public walkRole {
   public:
    explicit startedRole(walkContext &walk) : walk_(walk) {}
    void duties() override { forkPark::park(); }
    bool retires() const override {
      return walk_.underPressure() || retire_.load(std::memory_order_relaxed);
    }
    // Asks the thread to leave at the end of its task.
    void retire() { retire_.store(true, std::memory_order_relaxed); }

   private:
    walkContext &walk_;
    std::atomic<bool> retire_{false};
  };

  void finish() {
    walk_.stop();
    threads_.join();
  }

  // Starts workers once the walk proves long, and more while the file system keeps them
  // waiting; looks at the poller.
  void duties();
  // Starts up to `count` workers that each keep `keepOpen` directories open, as descriptors and
  // the system allow.
  void startWorkers(size_t count, size_t keepOpen);

  walkContext &walk_;
  sinkMaker &sinks_;
  poller &poll_;
  const unsigned cpus_;
  callerRole caller_;
  size_t lastStepFrom_ = 0;  // the first of roles_ that the last doubling started
  size_t retired_ = 0;       // workers asked to leave
  crewSizing sizing_;
  crewUsage duties_;  // the calling thread's CPU time and sleeps in its checks for signals
  int64_t start_ = 0;
  bool spawned_ = false;
  std::vector<std::unique_ptr<walker>> walkers_;
  std::vector<std::unique_ptr<startedRole>> roles_;  // the started workers'
  workerThreads threads_;                            // last: joined first
};
