// The store lock, and what a fork does with it.
#include "store/store_lock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "store/store.hpp"

namespace {

std::timed_mutex storeMutex;
std::atomic<std::thread::id> storeOwner{};

// What the store lock was when the process forked.
enum class forkHold { none, locked, heldHere, busy };
forkHold forkState = forkHold::none;

}  // namespace

bool storeTryLock() {
  if (!storeMutex.try_lock()) return false;
  storeOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool storeWaitFree(int64_t timeoutNs) {
  if (!storeMutex.try_lock_for(std::chrono::nanoseconds(timeoutNs))) return false;
  storeMutex.unlock();
  return true;
}

bool storeHeldHere() {
  return storeOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void storeUnlock() {
  storeOwner.store(std::thread::id(), std::memory_order_relaxed);
  storeMutex.unlock();
}

void storeBeforeFork() {
  if (storeHeldHere()) {  // a fork from inside a call (a finalizer, a signal handler)
    forkState = forkHold::heldHere;
  } else if (storeMutex.try_lock()) {
    forkState = forkHold::locked;
  } else {
    forkState = forkHold::busy;
  }
}

void storeAfterForkParent() {
  if (forkState == forkHold::locked) storeMutex.unlock();
  forkState = forkHold::none;
}

void storeAfterForkChild() {
  if (forkState == forkHold::busy) {
    // The holder's thread is not in the child, and the store may be half made.
    new (&storeMutex) std::timed_mutex;
    storeOwner.store(std::thread::id());
    resetStoreInChild();
  } else if (forkState == forkHold::locked) {
    storeMutex.unlock();
  }
  forkState = forkHold::none;
}
