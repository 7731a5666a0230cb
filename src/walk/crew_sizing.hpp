// How many threads a walk's crew runs: as many as keep the file system busy. On a local disk
// whose tree is in memory, that is one a CPU. Where each call waits for a disk or a server (a
// cold disk, NFS, a FUSE mount), the threads sleep in their calls, and more of them keep more
// calls in flight, up to what the file system can serve at once.
#pragma once

#include <cstddef>
#include <cstdint>

// What threads have done so far: entries looked at, CPU time, and voluntary context switches
// (sleeps: a wait for a call, a lock or a task).
struct crewUsage {
  uint64_t entries = 0;
  int64_t cpuNs = 0;
  long sleeps = 0;
};

// The calling thread's CPU time and sleeps so far (its entries left 0).
crewUsage threadUsageNow();

class crewSizing {
 public:
  // The span of one look at the crew: 10 ms, or long enough for each thread to look at a few
  // entries where each takes long (a server a millisecond away), up to 200 ms.
  static constexpr int64_t windowNs = 10 * 1000 * 1000;
  static constexpr int64_t longestWindowNs = 200 * 1000 * 1000;

  // The most threads a crew runs: well past the calls in flight that a network file system
  // rewards, which were seen to pay up to about 256.
  static constexpr size_t maxThreads = 512;

  // `cpus`: the CPUs the walk may use, as many threads as it starts with.
  explicit crewSizing(unsigned cpus) : cpus_(cpus) {}

  // Looks at the crew every few milliseconds, from its calling thread: `threads` running, what
  // they have done so far in the walk's own work, and whether tasks wait for a thread. Returns
  // how many threads to add now (0 for none).
  //
  // The crew doubles while, over the last window, its threads used less than half of the CPUs
  // and slept in their calls (a few times each, and once in every few entries), tasks waited
  // for a thread, and the last doubling brought at least a fifth more entries a second. A
  // doubling that brought less is taken back: its threads retire, so that no more threads wait
  // on the file system than it served before (a server's cap, or one lock that every call
  // takes). A few looks later the crew may try again; a second doubling from the same size
  // that does not pay ends the growth for the walk.
  struct change {
    size_t add = 0;         // threads to start
    bool dropLast = false;  // whether the threads of the last doubling retire
  };
  change sample(int64_t nowNs, size_t threads, const crewUsage &done, bool tasksWait);
  // Whether a sample at `nowNs` would be looked at; the crew adds its threads' figures up only
  // then.
  bool due(int64_t nowNs) const { return !done_ && (!started_ || nowNs - windowStart_ >= window_); }

 private:
  const unsigned cpus_;
  bool started_ = false;
  bool grown_ = false;         // the crew grew: the next window lets the new threads settle in
  bool judging_ = false;       // the window after that tells whether the doubling paid
  bool done_ = false;          // growth has ended for this walk
  double rateBefore_ = 0;      // entries a second before the last doubling
  size_t threadsBefore_ = 0;   // and the threads then
  size_t failedFrom_ = 0;      // the threads before the last doubling that did not pay
  int resting_ = 0;            // looks to wait before another doubling
  int64_t window_ = windowNs;  // the span of the next look
  int64_t windowStart_ = 0;
  crewUsage windowStartUsage_;
};
