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
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A thread ended by pthread_exit (as CPython ends one that takes the GIL back while it
// finalizes) is unwound by force. libstdc++ hands that unwinding to a catch (...) as
// abi::__forced_unwind, which must be thrown on; libc++ enters no handler for it at all.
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
  const uint64_t used =
      std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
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
      threads_.emplace_back(
          [fn = std::forward<F>(fn), limited, &readyMu, &readyCv, &ready]() mutable {
            makeExceptionState();
            if (limited) {
              // Notified under the lock: the starting thread, and its locals, wait for its release.
              std::lock_guard<std::mutex> lock(readyMu);
              ready = true;
              readyCv.notify_one();
            }
            fn();
          });
    }
    PELMOR_PASS_FORCED_UNWIND
    catch (...) {  // std::system_error when the system refuses, or bad_alloc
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
