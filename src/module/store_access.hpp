// The store lock held for the length of a Python call, and the calls that let the interpreter lock
// go meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "module/gil.hpp"
#include "store/store.hpp"
#include "store/store_lock.hpp"
#include "threads/fork_handlers.hpp"
#include "threads/fork_park.hpp"
#include "threads/poller.hpp"
#include "threads/worker_threads.hpp"

namespace py = pybind11;

// Holds the store lock for one call, or until release(). A call from another thread waits
// without the interpreter lock, looking for signals as it waits; a call from the thread that
// holds it already (a finalizer or a signal handler run in the middle of a call) is refused.
class storeAccess {
 public:
  storeAccess() {
    makeExceptionState();  // this thread's, if its first call here comes when memory is short
    if (storeHeldHere()) {
      throw std::runtime_error(
          "libpelmor: the store is busy with a call on this same thread (a finalizer or a signal "
          "handler called libpelmor during a libpelmor call)");
    }
    // Never waited for with the interpreter lock held.
    while (!storeTryLock()) {
      {
        withoutGil unlocked;
        storeWaitFree(pollIntervalNs);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  storeAccess(const storeAccess &) = delete;
  storeAccess &operator=(const storeAccess &) = delete;
  ~storeAccess() { release(); }

  void release() {
    if (held_) storeUnlock();
    held_ = false;
  }

 private:
  bool held_ = true;
};

// Runs fn with the store lock held.
template <class F>
auto locked(F fn) {
  const storeAccess access;
  return fn();
}

// In a child forked from inside a call (by a signal's handler or a finalizer), the call goes on in
// the parent, with its workers and its descriptors' offsets, and was given up here: raises what
// the handler raised, or says so.
inline void raiseIfWorkersLost(uint64_t generation, bool storeEmptied) {
  if (!forkPark::workersLostSince(generation)) return;
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    storeEmptied ? "libpelmor: the process forked during this call, which goes on "
                                   "in the parent: it was given up in the child, and the store "
                                   "emptied"
                                 : "libpelmor: the process forked during this call, which goes on "
                                   "in the parent: it was given up in the child");
  }
  throw py::error_already_set();
}

// Runs fn(check) with the store lock held and the interpreter lock let go; the store lock is
// given back before the interpreter lock is taken again, on every way out. In a child forked
// during the call, and left without its workers, the store is emptied and the call raises.
template <class F>
auto lockedWithoutGil(F fn) {
  storeAccess access;
  const uint64_t generation = forkGeneration();
  const auto result = [&] {
    withoutGil unlocked;
    struct giveBack {
      storeAccess &access;
      ~giveBack() { access.release(); }
    } back{access};
    const auto r = fn(unlocked.signalCheck());
    if (forkPark::workersLostSince(generation)) clearStore();
    return r;
  }();
  raiseIfWorkersLost(generation, true);
  return result;
}

// Runs one of the sorts with the store lock held and the interpreter lock let go; raises what
// a signal's handler raised meanwhile.
void sortWithoutGil(bool (*sort)(const interruptCheck &)) {
  const bool done = lockedWithoutGil(sort);
  if (!done || PyErr_Occurred() != nullptr) throw py::error_already_set();
}
