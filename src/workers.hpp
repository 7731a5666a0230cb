// Worker threads for the long calls: how many CPUs there are to use, threads started with every
// signal blocked, and the clock the calling thread polls by.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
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

// Makes the calling thread's exception state, which the C++ runtime keeps in thread-local data
// made on first use: a thread that cannot make it when memory has run out ends the process, so
// each thread makes it while memory is to be had. The runtime declares the call pure; the
// volatile keeps the compiler from dropping it.
inline void makeExceptionState() {
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
}

// Returns whether the address space has room for one more thread: its stack, and room to spare
// for its heap and its thread-local data, which the system would otherwise fail to make by
// ending the process. Only a limit on the address space (RLIMIT_AS) makes this tight.
inline bool addressSpaceLimited() {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

inline bool roomForThread() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  struct rlimit stack;
  uint64_t need = uint64_t{8} << 20;
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    need = stack.rlim_cur;
  }
  need += uint64_t{80} << 20;
  char text[64] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  const uint64_t used = std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used && limit.rlim_cur - used > need;
}

// Threads that live for one call. Each starts with every signal but the faults blocked, so
// signals go to the Python threads, and all are joined before the owner goes away.
class workerThreads {
 public:
  workerThreads() = default;
  workerThreads(const workerThreads &) = delete;
  workerThreads &operator=(const workerThreads &) = delete;
  ~workerThreads() { join(); }

  // Starts fn on a new thread; returns false when no thread could be started.
  template <class F>
  bool start(F &&fn) {
    if (!roomForThread()) return false;
    // Under a limit on the address space, the next thread's room is measured only once this
    // one has made its thread-local data and its heap, so that several threads started in a
    // row do not all count on the same room.
    const bool limited = addressSpaceLimited();
    std::mutex readyMu;
    std::condition_variable readyCv;
    bool ready = false;
    sigset_t all, previous;
    sigfillset(&all);
    // Faults stay deliverable: blocked, they would end the process instead of reaching the
    // handler that expects them (the line counter's, for a file cut short under its mapping).
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, fault);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // the new thread inherits this mask
    bool started = true;
    try {
      threads_.emplace_back([fn = std::forward<F>(fn), limited, &readyMu, &readyCv, &ready]() mutable {
        makeExceptionState();
        if (limited) {
          // Notified under the lock: the starting thread, and its locals, wait for its release.
          std::lock_guard<std::mutex> lock(readyMu);
          ready = true;
          readyCv.notify_one();
        }
        fn();
      });
    } catch (...) {  // std::system_error when the system refuses, or bad_alloc
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started && limited) {
      std::unique_lock<std::mutex> lock(readyMu);
      readyCv.wait(lock, [&] { return ready; });
    }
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

// Runs phases of independent tasks on up to `threads` threads, the calling thread among them.
// The calling thread looks at `interrupt` between its tasks and while it waits; when that asks
// to stop, no further task starts, the running ones finish, and run() returns false. Threads
// start with the first phase that has work for them, and are joined when the runner goes.
class taskRunner {
 public:
  taskRunner(unsigned threads, const interruptCheck &interrupt)
      : wanted_(threads < 1 ? 1 : threads), interrupt_(interrupt) {}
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

  // Runs fn(i) for every i in [0, count); returns false when interrupted.
  bool run(size_t count, const std::function<void(size_t)> &fn) {
    if (stopped_) return false;
    if (count == 0) return true;
    startThreads(count);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn_ = &fn;
      count_ = count;
      next_.store(0);
      cancel_.store(stopped_);
      done_ = 0;
      ++phase_;
    }
    cv_.notify_all();
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= count) break;
      if (!cancel_.load(std::memory_order_relaxed)) fn(i);
      finish();
      if (poll()) cancel_.store(true);  // the tasks not yet started are passed over
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Every thread out of this phase's loop, so none takes a task of the next one with this
    // phase's function.
    while (done_ < count || busy_ > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(5));
      lock.unlock();
      if (poll()) cancel_.store(true);
      lock.lock();
    }
    fn_ = nullptr;
    return !stopped_;
  }

  bool stopped() const { return stopped_; }

 private:
  void finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (++done_ == count_) cv_.notify_all();
  }

  bool poll() {
    const int64_t now = nowNs();
    if (now < nextPoll_) return stopped_;
    nextPoll_ = now + pollIntervalNs;
    if (!stopped_ && interrupt_()) stopped_ = true;
    return stopped_;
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
      cv_.wait(lock, [&] { return quit_ || (phase_ != seen && fn_ != nullptr); });
      if (quit_) return;
      seen = phase_;
      const std::function<void(size_t)> *fn = fn_;
      const size_t count = count_;
      ++busy_;
      lock.unlock();
      for (;;) {
        const size_t i = next_.fetch_add(1);
        if (i >= count) break;
        if (!cancel_.load(std::memory_order_relaxed)) (*fn)(i);
        finish();
      }
      lock.lock();
      if (--busy_ == 0) cv_.notify_all();
    }
  }

  unsigned wanted_;
  const interruptCheck &interrupt_;
  int64_t nextPoll_ = 0;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(size_t)> *fn_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> cancel_{false};
  size_t done_ = 0;
  size_t busy_ = 0;  // threads inside a phase's loop
  uint64_t phase_ = 0;
  bool quit_ = false;
  workerThreads threads_;  // last: joined first
};
