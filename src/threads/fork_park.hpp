// A fork from inside a call with workers: a signal's handler or a finalizer that forks while the
// calling thread looks for signals. Before such a fork, every worker of the module waits at a
// safe point, where it holds no lock and leaves nothing half changed, so that the child finds
// the call's locks free and its data whole; and in the child, whose only thread is the one that
// forked, the call learns that its workers stayed in the parent, gives up and waits for none.
#pragma once

#include <atomic>
#include <cstdint>

namespace forkPark {

// Whether a fork from inside a call waits for the workers to reach a safe point.
inline std::atomic<int> wanted{0};

// Waits while a fork from inside a call is under way. Called by a worker at a safe point: it
// holds no lock and has nothing half changed. Costs one load otherwise.
void parkSlow();
inline void park() {
  if (wanted.load(std::memory_order_acquire) != 0) parkSlow();
}
// For a worker that waits for work, holding `lock` between its waits: when a fork wants the
// workers parked, gives the lock back, parks and takes it again; returns whether it did. Such
// waits last at most waitSliceMs at a time, so that a fork waits no longer for them.
template <class Lock>
bool parkInWait(Lock &lock) {
  if (wanted.load(std::memory_order_relaxed) == 0) return false;
  lock.unlock();
  park();
  lock.lock();
  return true;
}
constexpr int waitSliceMs = 2;

// A worker counted from before its thread is started (so that a fork can never miss one that has
// not run yet) until its work is over; and the calling thread's owners of live workers.
void workerStarting();
void workerEnded();
void ownerStarted();
void ownerJoined();

// A call on this thread that looks for signals, from its poller's start to its end: a fork from
// inside it (a handler, a finalizer) leaves a child that shares the call's open descriptors, and
// their offsets, with the parent, which goes on with the call.
void callStarted();
void callEnded();

// Whether this process is a child forked, since fork generation `generation`, from inside a
// call: that call stayed in the parent, with its workers, and must give up here without
// touching what it shares with the parent, and wait for no worker.
bool workersLostSince(uint64_t generation);

// The fork handler's part: the workers parked first (before any lock is taken for the fork, as
// a worker may need one to reach a safe point), set going again last.
void beforeFork();
void afterForkParent();
void afterForkChild(uint64_t newGeneration);

}  // namespace forkPark
