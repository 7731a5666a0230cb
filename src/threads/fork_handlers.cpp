// The one fork handler. Before a fork from inside a call, the workers are parked first, as one may
// need a lock to reach its safe point; then the locks are taken in one order: the threads' starts,
// the store's (a call holds it while it counts), then the line counter's. After it they are given
// back in the other order, the workers set going again last, and the child then runs the steps
// added to it.
#include "threads/fork_handlers.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "lines/bus_guard.hpp"
#include "store/store_lock.hpp"
#include "sys/bug.hpp"
#include "threads/fork_park.hpp"
#include "threads/worker_threads.hpp"

namespace {

constexpr size_t maxChildSteps = 4;
void (*childSteps[maxChildSteps])() = {};
std::atomic<size_t> childStepCount{0};
std::atomic<uint64_t> generation{0};

void beforeFork() {
  forkPark::beforeFork();
  threadStarts().lock();
  storeBeforeFork();
  busBeforeFork();
}

void afterForkParent() {
  busAfterForkParent();
  storeAfterForkParent();
  threadStarts().unlock();
  forkPark::afterForkParent();
}

void afterForkChild() {
  forkPark::afterForkChild(generation.fetch_add(1) + 1);
  busAfterForkChild();
  storeAfterForkChild();
  threadStarts().unlock();
  const size_t steps = childStepCount.load();
  for (size_t i = 0; i < steps; ++i) childSteps[i]();
}

[[maybe_unused]] const int registered =
    ::pthread_atfork(beforeFork, afterForkParent, afterForkChild);

}  // namespace

void addForkChildStep(void (*step)()) {
  const size_t at = childStepCount.load();
  if (at == maxChildSteps) failBug("more fork steps than there is room for");
  childSteps[at] = step;
  childStepCount.store(at + 1);
}

uint64_t forkGeneration() { return generation.load(std::memory_order_relaxed); }
