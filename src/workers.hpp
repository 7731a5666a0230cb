// Worker threads for the long calls: how many CPUs there are to use, threads started with every
// signal blocked, and the clock the calling thread polls by.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The most threads a call starts, whatever the machine: past this the file system and the
// memory bus, not the CPUs, set the pace.
constexpr unsigned maxWorkers = 64;

// Returns the number of CPUs this process may run on (its affinity mask), at least 1.
inline unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : static_cast<unsigned>(n);
}

// Monotonic time in nanoseconds.
inline int64_t nowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Threads that live for one call. Each starts with every signal blocked, so signals go to the
// Python threads, and all are joined before the owner goes away.
class workerThreads {
 public:
  workerThreads() = default;
  workerThreads(const workerThreads &) = delete;
  workerThreads &operator=(const workerThreads &) = delete;
  ~workerThreads() { join(); }

  // Starts fn on a new thread; returns false when no thread could be started.
  template <class F>
  bool start(F &&fn) {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // the new thread inherits this mask
    bool started = true;
    try {
      threads_.emplace_back(std::forward<F>(fn));
    } catch (...) {  // std::system_error when the system refuses, or bad_alloc
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
  }

  size_t size() const { return threads_.size(); }

  void join() {
    for (std::thread &t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// What a long call runs on the calling thread at short intervals: true means stop now (a
// signal's handler raised). An empty check never stops.
struct interruptCheck {
  bool (*check)(void *context) = nullptr;
  void *context = nullptr;
  bool operator()() const { return check != nullptr && check(context); }
};

// How often the calling thread runs its interruptCheck while a call works.
constexpr int64_t pollIntervalNs = 20 * 1000 * 1000;
