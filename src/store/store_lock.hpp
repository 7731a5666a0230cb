// The store lock, which serialises every call on the store across threads, and what a fork does
// with it.
#pragma once

#include <cstdint>

// Takes the store lock if it is free; returns whether it was taken. A caller never waits for it
// with the interpreter lock held: it lets that go and waits with storeWaitFree.
bool storeTryLock();
// Waits at most `timeoutNs` for the store lock to be free, without keeping it; returns whether
// it was seen free.
bool storeWaitFree(int64_t timeoutNs);
// Returns whether the calling thread holds the store lock.
bool storeHeldHere();
// Releases the store lock held by the calling thread.
void storeUnlock();

// A fork never waits for a call. Before it, the lock is taken if it is free; a call on the forking
// thread itself keeps it; a call on another thread leaves the child a fresh lock and an empty store
// of its own (that thread is not in the child), while the parent's call goes on untouched.
void storeBeforeFork();
void storeAfterForkParent();
void storeAfterForkChild();
