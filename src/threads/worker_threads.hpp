// Threads that live for one call, started with every signal but the faults blocked, and the
// per-thread set-up they need to fail safely when memory runs out.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "threads/fork_handlers.hpp"
#include "threads/fork_park.hpp"

// A thread ended by pthread_exit (as CPython ends one that takes the GIL back while it
// finalizes) is unwound by force. libstdc++ hands that unwinding to a catch (...) as
// abi::__forced_unwind, which must be thrown on. libc++ has no such type: its catch (...) takes
// the unwinding as a foreign exception that cannot be thrown on. No thread that can be ended so
// reaches these handlers (workers never take the GIL, and a call's tasks run no Python code on
// the calling thread); the binding's handler, which can be reached, is in module/module.cpp.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define PELMOR_PASS_FORCED_UNWIND  \
  catch (abi::__forced_unwind &) { \
    throw;                         \
  }
#else
#define PELMOR_PASS_FORCED_UNWIND
#endif

// Makes the calling thread's exception state, which the C++ runtime keeps in thread-local data
// made on first use: a thread that cannot make it when memory has run out ends the process, so
// each thread makes it while memory is to be had. The runtime declares the call pure; the
// volatile keeps the compiler from dropping it.
inline void makeExceptionState() {
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
}

// A worker's stack. Workers run no deep recursion (walks and sorts keep their own stacks on the
// heap), so a small one keeps many threads cheap where the address space is limited; the
// sanitizers' instrumented frames need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t workerStack = size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t workerStack = size_t{8} << 20;
#else
constexpr size_t workerStack = size_t{1} << 20;
#endif
#else
constexpr size_t workerStack = size_t{1} << 20;
#endif

// What a thread costs the address space: its stack, and the heap that the C library reserves for
// a thread's allocations (glibc maps an arena of 64 MiB for each new thread on a 64-bit system,
// 1 MiB on a 32-bit one), whether it fills it or not.
constexpr uint64_t threadAddressCost =
    workerStack + (sizeof(void *) == 8 ? uint64_t{64} << 20 : uint64_t{1} << 20);

// The address space this process may still map, or UINT64_MAX without a limit (RLIMIT_AS).
inline uint64_t freeAddressSpace() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  char text[64] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const uint64_t used =
      std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// Taken around every start of a worker, and by a fork before it forks. glibc's pthread_create
// reuses the stack of a thread that has ended, first freeing the thread-local memory that thread
// left; a fork in the middle of that gives a child that frees it a second time when it starts a
// thread on that stack (seen as a child's crash in malloc, 1 fork in 300 while another thread
// scanned in a loop).
inline std::mutex &threadStarts() {
  static std::mutex starts;
  return starts;
}

// Threads that live for one call. Each starts with every signal but the faults blocked, so
// signals go to the Python threads, and all are joined before the owner goes away. Where the
// address space is limited, the threads of one owner take at most a quarter of what is free when
// the first starts, so that the call's own data keeps room: fewer threads, not a failure. In a
// process forked since they started, they are not there to be joined: they are left as they are.
// Each parks (fork_park.hpp) at the safe points of its work, and leaves its waits to do so.
class workerThreads {
 public:
  workerThreads() = default;
  workerThreads(const workerThreads &) = delete;
  workerThreads &operator=(const workerThreads &) = delete;
  ~workerThreads() { join(); }

  // Starts fn on a new thread; returns false when no thread could be started.
  template <class F>
  bool start(F &&fn) {
    if (!withinBudget()) return false;
    using job = std::decay_t<F>;
    std::unique_ptr<job> work(new (std::nothrow) job(std::forward<F>(fn)));
    if (!work) return false;
    try {
      threads_.reserve(threads_.size() + 1);
    } catch (const std::bad_alloc &) {
      return false;
    }
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, workerStack);
    sigset_t all, previous;
    sigfillset(&all);
    // Faults stay deliverable: blocked, they would end the process instead of reaching the
    // handler that expects them (the line counter's, for a file cut short under its mapping).
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, fault);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // the new thread inherits this mask
    pthread_t thread;
    forkPark::workerStarting();  // counted before it runs, for a fork meanwhile to wait for
    int started;
    {
      const std::lock_guard<std::mutex> starting(threadStarts());
      started = ::pthread_create(&thread, &attr, &run<job>, work.get());
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    if (started != 0) {  // the system refuses: the call goes on with what it has
      forkPark::workerEnded();
      return false;
    }
    work.release();              // the thread's own now
    threads_.push_back(thread);  // room was made
    if (generation_ == noGeneration) {
      generation_ = forkGeneration();
      forkPark::ownerStarted();
    }
    return true;
  }

  size_t size() const { return threads_.size(); }

  void join() {
    if (generation_ == forkGeneration()) {
      for (const pthread_t t : threads_) ::pthread_join(t, nullptr);
    }
    if (generation_ != noGeneration) forkPark::ownerJoined();
    threads_.clear();
    generation_ = noGeneration;
  }

 private:
  template <class Job>
  static void *run(void *arg) {
    struct counted {
      ~counted() { forkPark::workerEnded(); }
    } mark;
    const std::unique_ptr<Job> work(static_cast<Job *>(arg));
    makeExceptionState();
    (*work)();
    return nullptr;
  }

  // Whether one more thread fits the address space given to this owner's threads.
  bool withinBudget() {
    if (budget_ == unmeasured) {
      const uint64_t room = freeAddressSpace();
      budget_ = room == UINT64_MAX ? UINT64_MAX : room / 4;
    }
    return budget_ == UINT64_MAX || (threads_.size() + 1) * threadAddressCost <= budget_;
  }

  static constexpr uint64_t unmeasured = 0;
  static constexpr uint64_t noGeneration = UINT64_MAX;
  std::vector<pthread_t> threads_;
  uint64_t budget_ = unmeasured;
  uint64_t generation_ = noGeneration;  // the process's fork generation when they started
};
