// The store and its queries, and the lock that serialises every call on it.
#include "main.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "big_alloc.hpp"
#include "name_index.hpp"
#include "store.hpp"

static_assert(sizeof(off_t) == 8, "BUG: build without 64-bit file offsets");

namespace {
// The blocks that hold the records' names.
std::vector<nameChunk> &nameChunks = *new std::vector<nameChunk>;
}  // namespace

// The store. Names live in nameChunks, which outlives the records that point into it. Never
// destroyed: at exit, a thread of the process may still be inside a call that reads it (a
// daemon thread's sort, or the workers of a scan the interpreter stopped waiting for). The
// references keep it reachable, so a leak checker does not report it.
recordArray &files = *new recordArray;
nameIndex &fileMap = *new nameIndex;

void adoptNames(std::vector<nameChunk> &chunks) {
  nameChunks.reserve(nameChunks.size() + chunks.size());
  nameChunks.insert(nameChunks.end(), chunks.begin(), chunks.end());
  chunks.clear();
}

void clearStore() {
  recordArray().swap(files);
  fileMap.clear();
  for (const nameChunk &c : nameChunks) bigAllocator<char>().deallocate(c.base, c.length);
  std::vector<nameChunk>().swap(nameChunks);
}

// ---------------------------------------------------------------------------------------------
// The store lock, and what a fork does with it

namespace {
std::timed_mutex storeMutex;
std::atomic<std::thread::id> storeOwner{};

// A fork waits for the store lock, with the interpreter lock held. So while one is pending, the
// holder must not wait for the interpreter lock; and if the holder had already begun to wait
// for it (it needs the interpreter lock to go on), the fork goes ahead without the store lock,
// and the child starts with an empty store of its own.
std::atomic<bool> forkPending{false};
std::atomic<bool> holderNeedsGil{false};

enum class forkHold { none, locked, heldHere, busy };
forkHold forkState = forkHold::none;

void beforeFork() {
  forkPending.store(true);
  if (storeHeldHere()) {  // a fork from inside a call (a finalizer, a signal handler)
    forkState = forkHold::heldHere;
    return;
  }
  for (;;) {
    if (storeMutex.try_lock_for(std::chrono::milliseconds(1))) {
      forkState = forkHold::locked;
      return;
    }
    if (holderNeedsGil.load()) {
      forkState = forkHold::busy;
      return;
    }
  }
}

void afterForkParent() {
  if (forkState == forkHold::locked) storeMutex.unlock();
  forkState = forkHold::none;
  forkPending.store(false);
}

void afterForkChild() {
  if (forkState == forkHold::busy) {
    // The holder's thread is not in the child, and the store may be half made: a fresh lock
    // and a fresh, empty store; the old one's memory is left as it is.
    new (&storeMutex) std::timed_mutex;
    storeOwner.store(std::thread::id());
    new (&files) recordArray;
    new (&fileMap) nameIndex;
    new (&nameChunks) std::vector<nameChunk>;
  } else if (forkState == forkHold::locked) {
    storeMutex.unlock();
  }
  if (forkState != forkHold::heldHere) holderNeedsGil.store(false);
  forkState = forkHold::none;
  forkPending.store(false);
}

// Registered once, when the module is loaded.
[[maybe_unused]] const int forkHandlers = ::pthread_atfork(beforeFork, afterForkParent, afterForkChild);
}  // namespace

bool storeTryLock() {
  if (!storeMutex.try_lock()) return false;
  storeOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  holderNeedsGil.store(true);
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
  holderNeedsGil.store(false);
  storeOwner.store(std::thread::id(), std::memory_order_relaxed);
  storeMutex.unlock();
}

void storeWithoutGil() {
  if (storeHeldHere()) holderNeedsGil.store(false);
}

bool storeMayTakeGil() {
  if (!storeHeldHere()) return true;
  holderNeedsGil.store(true);
  if (!forkPending.load()) return true;
  holderNeedsGil.store(false);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Queries

int32_t getFileCount() {
  // The walk stores at most maxRecords; the count saturates all the same.
  return static_cast<int32_t>(std::min<uint64_t>(files.size(), std::min<uint64_t>(maxRecords, INT32_MAX)));
}

byteTotal getTotalBytes() {
  // Sizes are never negative; a sum of many large sparse files can pass 64 bits.
  byteTotal total{0, 0};
  for (const fileStructure &f : files) {
    const uint64_t size = static_cast<uint64_t>(f.size);
    total.low += size;
    total.high += total.low < size;
  }
  return total;
}

int64_t maxFile() {
  if (files.empty()) return noLargest;
  int64_t largest = files.front().size;
  for (const fileStructure &f : files) largest = std::max(largest, f.size);
  return largest;
}

static bool inRange(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < files.size();
}

const char *getFileName(int32_t index) {
  return inRange(index) ? files[static_cast<size_t>(index)].name : nullptr;
}

int64_t getFileSize(int32_t index) {
  return inRange(index) ? files[static_cast<size_t>(index)].size : -1;
}

const fileStructure *getFiles(int32_t *count) {
  if (count != nullptr) *count = getFileCount();
  return files.empty() ? nullptr : files.data();
}

int64_t searchFile(const char *name) {
  if (name == nullptr) return searchAbsent;
  const int64_t *size = fileMap.find(name, std::strlen(name));
  return size != nullptr ? *size : searchAbsent;
}

// strcmp compares bytes as unsigned values and ends at the shorter name's NUL, which sorts
// first.
bool nameLess(const char *a, const char *b) { return std::strcmp(a, b) < 0; }
