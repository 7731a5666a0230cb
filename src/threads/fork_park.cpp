// Workers parked at safe points for a fork from inside a call, and the call's workers lost in
// the child.
#include "threads/fork_park.hpp"

#include <time.h>

namespace forkPark {

namespace {

std::atomic<int> running{0};           // workers counted by workerStarting, not yet ended
std::atomic<int> parked{0};            // of which waiting in park()
thread_local int ownersHere = 0;       // owners of live workers on this thread
thread_local int callsHere = 0;        // calls on this thread that look for signals
thread_local bool parkedHere = false;  // whether this thread's fork parked the workers
std::atomic<uint64_t> lostAt{0};       // the generation of a child whose call lost its workers

void pause(long ns) {
  const struct timespec step{0, ns};
  ::nanosleep(&step, nullptr);
}

}  // namespace

void parkSlow() {
  parked.fetch_add(1);
  while (wanted.load(std::memory_order_acquire) != 0) pause(50 * 1000);
  parked.fetch_sub(1);
}

void workerStarting() { running.fetch_add(1); }
void workerEnded() { running.fetch_sub(1); }
void ownerStarted() { ++ownersHere; }
void ownerJoined() { --ownersHere; }
void callStarted() { ++callsHere; }
void callEnded() { --callsHere; }

bool workersLostSince(uint64_t generation) {
  return lostAt.load(std::memory_order_relaxed) > generation;
}

void beforeFork() {
  // A fork from another thread than a call's own waits for no worker: that call is not in the
  // child at all.
  parkedHere = ownersHere > 0;
  if (!parkedHere) return;
  wanted.fetch_add(1);
  // Every worker reaches a safe point within about a millisecond of its work, or of its wait
  // for work; one in a system call comes out of it first.
  while (parked.load() < running.load()) pause(20 * 1000);
}

void afterForkParent() {
  if (parkedHere) wanted.fetch_sub(1);
  parkedHere = false;
}

void afterForkChild(uint64_t newGeneration) {
  // No worker is in the child.
  running.store(0);
  parked.store(0);
  wanted.store(0);
  // A call of the forking thread's, with workers or without: a walk on one thread would read
  // on from the directories whose offsets the parent's walk shares.
  if (ownersHere > 0 || callsHere > 0) lostAt.store(newGeneration);
  parkedHere = false;
}

}  // namespace forkPark
