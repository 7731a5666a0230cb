// How a long call stays interruptible: the check it runs on the calling thread, and the one
// poller that runs it at short intervals.
#pragma once

#include <time.h>

#include <cstdint>

#include "threads/fork_handlers.hpp"
#include "threads/fork_park.hpp"

// Monotonic time in nanoseconds.
inline int64_t nowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What a long call runs on the calling thread at short intervals: true means stop now (a
// signal's handler raised). An empty check never stops.
struct interruptCheck {
  bool (*check)(void *context) = nullptr;
  void *context = nullptr;
  // When the call began (nowNs()), or 0: the first look is due a poll interval after that,
  // whichever of the call's phases makes it, so that work before a phase's poller (a large
  // buffer's pages) does not hold a signal's handler back by a further interval.
  int64_t startNs = 0;
  bool operator()() const { return check != nullptr && check(context); }
};

// How often the calling thread runs its interruptCheck while a call works: often enough that a
// signal's handler is not held back by much more than the machine's own scheduling, seldom enough
// that taking the interpreter lock back for it costs the call nothing that shows.
constexpr int64_t pollIntervalNs = 5 * 1000 * 1000;

// The calling thread's look at the clock and, every poll interval, at `check`. Once the check
// asks to stop, every later look says so without running it again. A check that forked the
// process (its handler did) stops the call in the child, where the call's workers are not.
class poller {
 public:
  explicit poller(const interruptCheck &check)
      : check_(check),
        next_((check.startNs != 0 ? check.startNs : nowNs()) + pollIntervalNs),
        generation_(forkGeneration()) {
    forkPark::callStarted();
  }
  explicit poller(interruptCheck &&) = delete;  // the check is kept by reference
  poller(const poller &) = delete;
  poller &operator=(const poller &) = delete;
  ~poller() { forkPark::callEnded(); }

  // Returns true when the call must stop; runs the check when its interval is up.
  bool tick() {
    if (stopped_) return true;
    const int64_t now = nowNs();
    if (now < next_) return false;
    next_ = now + pollIntervalNs;
    return checkNow();
  }
  // Whether tick() at `now` would run the check.
  bool due(int64_t now) const { return !stopped_ && now >= next_; }
  // Runs the check now (a signal has just arrived, or a wait ended); true when the call must stop.
  bool checkNow() {
    if (!stopped_ && (check_() || workersLost())) stopped_ = true;
    return stopped_;
  }
  bool stopped() const { return stopped_; }
  // Whether this is a child forked during the call, whose workers stayed in the parent: the
  // call waits for none of them.
  bool workersLost() const { return forkPark::workersLostSince(generation_); }

 private:
  const interruptCheck &check_;
  int64_t next_;
  const uint64_t generation_;  // the process's fork generation when the call began
  bool stopped_ = false;
};
