// The interpreter lock around the module's long calls: let go while they work, taken back to look
// for signals, and never taken back once the interpreter finalizes.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>

#include "threads/poller.hpp"

#ifndef Py_GIL_DISABLED
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
#endif

// Letting the interpreter lock go for a call and taking it back at its end. Threads that make
// short calls in a loop (line_count over many small files) each hold the lock only a moment
// between two calls, but a thread that finds it held sleeps in the interpreter's wait, and its
// wake-up costs many such moments; so does the wake-up of every thread that lost the lock to
// another after it was woken. So a returning thread first waits its turn among returning threads,
// and then for a holder that came back from one of our calls moments ago to let go, spinning for a
// few microseconds at most before it takes the lock (or sleeps in the interpreter's wait as
// always). A free-threaded build has no lock to wait for.
//
// Why the spin is safe: each take spins at most spinNs for its turn and at most spinNs from the
// holder's take, on a clock, never on a count, whatever the load; it waits for nothing that could
// need this thread, and it holds no lock but the turn, which others also wait for at most spinNs.
// A holder that is off its CPU or runs Python for longer ends the spin at once or within spinNs,
// so a loaded machine loses at most 2 * spinNs of a CPU per take, which is far less than the
// wake-up it saves, and never more than one returning thread spins on the holder at a time.
// Signals wait no longer than the spin: the main thread looks for them once it holds the lock.
class gilHandOver {
 public:
  // Lets the lock go; called with it held.
  static PyThreadState *letGo() {
#ifndef Py_GIL_DISABLED
    // The mark is cleared only once the lock is free indeed, so that a returning thread that sees
    // it cleared takes the lock at once instead of sleeping on a lock about to be let go. A
    // thread that took the lock back meanwhile has put its own mark, which stays.
    int64_t mark = heldSince_.load(std::memory_order_relaxed);
    PyThreadState *state = PyEval_SaveThread();
    if (mark != 0) heldSince_.compare_exchange_strong(mark, 0, std::memory_order_relaxed);
    return state;
#else
    return PyEval_SaveThread();
#endif
  }

  static void takeBack(PyThreadState *state) {
#ifndef Py_GIL_DISABLED
    const turn mine;
    if (mine.held()) {
      for (;;) {
        const int64_t since = heldSince_.load(std::memory_order_relaxed);
        if (since == 0 || nowNs() - since >= spinNs) break;
        cpuRelax();
      }
    }
    PyEval_RestoreThread(state);
    heldSince_.store(nowNs(), std::memory_order_relaxed);
#else
    PyEval_RestoreThread(state);
#endif
  }

  // In a forked child: a turn held by a thread that stayed in the parent is given up.
  static void afterForkChild() {
#ifndef Py_GIL_DISABLED
    turn::reset();
    heldSince_.store(0, std::memory_order_relaxed);
#endif
  }

 private:
#ifndef Py_GIL_DISABLED
  static constexpr int64_t spinNs = 10 * 1000;

  // The returning threads' turn, held across the take; given up however the take ends.
  class turn {
   public:
    turn() {
      int64_t start = 0;
      for (;;) {
        bool expected = false;
        if (!taken_.load(std::memory_order_relaxed) &&
            taken_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
          held_ = true;
          return;
        }
        const int64_t now = nowNs();
        if (start == 0) start = now;
        if (now - start >= spinNs) return;  // the holder sleeps in the take: so do we
        cpuRelax();
      }
    }
    turn(const turn &) = delete;
    turn &operator=(const turn &) = delete;
    ~turn() {
      if (held_) taken_.store(false, std::memory_order_release);
    }
    bool held() const { return held_; }
    static void reset() { taken_.store(false); }

   private:
    bool held_ = false;
    static inline std::atomic<bool> taken_{false};
  };

  // When the lock was last taken back by takeBack, while its taker holds it still; 0 once that
  // taker has let it go through letGo(). Set only with the lock held.
  static inline std::atomic<int64_t> heldSince_{0};
#endif
};

inline bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the interpreter lock may still be taken back. Once the interpreter begins to finalize,
// CPython ends a thread that takes it back (with pthread_exit, which unwinds the thread's stack
// through the call, up to 3.13) or keeps it waiting (3.14). So from the module's exit handler on
// (closeAtExit, run by atexit with the lock held, before the interpreter begins to finalize), a
// thread that would take the lock back waits for ever instead, holding nothing of the store;
// and that handler first waits out the threads that were already on their way to it.
class gilGate {
 public:
  static void takeBack(PyThreadState *state) {
    if (!tryTakeBack(state)) waitForTheEnd();
  }

  // The process ends around this thread.
  [[noreturn]] static void waitForTheEnd() {
    for (;;) ::pause();
  }

  // Takes the lock back, unless the process is ending; returns whether it did.
  static bool tryTakeBack(PyThreadState *state) {
    returning_.fetch_add(1);
    if (closed()) {
      returning_.fetch_sub(1);
      return false;
    }
    gilHandOver::takeBack(state);
    returning_.fetch_sub(1);
    return true;
  }

  // True once the process is ending, on every thread but the one that ends it: a call stops at
  // its next look at its interruptCheck.
  static bool closed() { return (closed_.load() || interpreterFinalizing()) && !closer_; }

  // Called by atexit, with the interpreter lock held.
  static void closeAtExit() {
    closer_ = true;
    closed_.store(true);
    while (returning_.load() > 0) {
      Py_BEGIN_ALLOW_THREADS ::usleep(1000);
      Py_END_ALLOW_THREADS
    }
  }

  // In a forked child: the other threads, and their takes, stayed in the parent.
  static void afterForkChild() { returning_.store(0); }

 private:
  static inline std::atomic<bool> closed_{false};
  static inline std::atomic<int> returning_{0};  // threads between closed() and the lock
  static inline thread_local bool closer_ = false;
};

// Signal handlers run on the main thread only; other threads have no reason to look for them.
inline std::atomic<unsigned long> mainThread{0};

// In a forked child: the thread that forked is the interpreter's main thread from now on.
inline void gilAfterForkChild() {
  gilGate::afterForkChild();
  gilHandOver::afterForkChild();
  mainThread.store(PyThread_get_thread_ident());
}

// The interpreter lock let go for the length of a scope; the calling thread takes it back only
// to look for signals, whose Python handlers may raise, and then only on the main thread.
class withoutGil {
 public:
  withoutGil()
      : onMain_(PyThread_get_thread_ident() == mainThread.load()),
        startNs_(nowNs()),
        state_(gilHandOver::letGo()) {}
  withoutGil(const withoutGil &) = delete;
  withoutGil &operator=(const withoutGil &) = delete;
  // May unwind (a thread ended by the interpreter), so not noexcept.
  ~withoutGil() noexcept(false) { gilGate::takeBack(state_); }

  // A check for the core's long calls: true when a handler raised (the exception stays set),
  // or when the process is ending.
  interruptCheck signalCheck() {
    return interruptCheck{[](void *self) { return static_cast<withoutGil *>(self)->signals(); },
                          this, startNs_};
  }

 private:
  bool signals() {
    if (gilGate::closed()) return true;
    if (!onMain_) return false;
    // The process is ending: the call stops and gives the store back.
    if (!gilGate::tryTakeBack(state_)) return true;
    const bool raised = PyErr_CheckSignals() != 0;
    state_ = gilHandOver::letGo();
    return raised;
  }
  const bool onMain_;
  const int64_t startNs_;  // when the interpreter lock was let go for the call
  PyThreadState *state_;
};
