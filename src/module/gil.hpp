// The interpreter lock around the module's long calls: let go while they work, taken back to look
// for signals, and never taken back once the interpreter finalizes.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>

#include "threads/poller.hpp"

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
    if (!tryTakeBack(state)) {
      for (;;) ::pause();  // the process ends around this thread
    }
  }

  // Takes the lock back, unless the process is ending; returns whether it did.
  static bool tryTakeBack(PyThreadState *state) {
    returning_.fetch_add(1);
    if (closed()) {
      returning_.fetch_sub(1);
      return false;
    }
    PyEval_RestoreThread(state);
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
  mainThread.store(PyThread_get_thread_ident());
}

// The interpreter lock let go for the length of a scope; the calling thread takes it back only
// to look for signals, whose Python handlers may raise, and then only on the main thread.
class withoutGil {
 public:
  withoutGil()
      : onMain_(PyThread_get_thread_ident() == mainThread.load()), state_(PyEval_SaveThread()) {}
  withoutGil(const withoutGil &) = delete;
  withoutGil &operator=(const withoutGil &) = delete;
  // May unwind (a thread ended by the interpreter), so not noexcept.
  ~withoutGil() noexcept(false) { gilGate::takeBack(state_); }

  // A check for the core's long calls: true when a handler raised (the exception stays set),
  // or when the process is ending.
  interruptCheck signalCheck() {
    return interruptCheck{[](void *self) { return static_cast<withoutGil *>(self)->signals(); },
                          this};
  }

 private:
  bool signals() {
    if (gilGate::closed()) return true;
    if (!onMain_) return false;
    // The process is ending: the call stops and gives the store back.
    if (!gilGate::tryTakeBack(state_)) return true;
    const bool raised = PyErr_CheckSignals() != 0;
    state_ = PyEval_SaveThread();
    return raised;
  }
  const bool onMain_;
  PyThreadState *state_;
};
