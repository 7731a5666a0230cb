// The store and its queries, and the lock that serialises every call on it.
#include "main.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "big_alloc.hpp"
#include "name_index.hpp"
#include "store.hpp"

static_assert(sizeof(off_t) == 8, "BUG: build without 64-bit file offsets");

namespace {
// The blocks that hold the records' names.
std::vector<nameChunk> nameChunks;
}  // namespace

// The store. Names live in nameChunks, which outlives the records that point into it.
recordArray files;
nameIndex fileMap;

namespace {
// Defined last, so destroyed first at exit: gives the store's memory back while its containers
// still exist, so that nothing of it is left for a leak checker to report.
struct storeRelease {
  ~storeRelease() { clearStore(); }
} releaseAtExit;
}  // namespace

void adoptNames(std::vector<nameChunk> &chunks) {
  nameChunks.reserve(nameChunks.size() + chunks.size());
  nameChunks.insert(nameChunks.end(), chunks.begin(), chunks.end());
  chunks.clear();
}

void clearStore() {
  decltype(files)().swap(files);
  fileMap.clear();
  for (const nameChunk &c : nameChunks) bigAllocator<char>().deallocate(c.base, c.length);
  decltype(nameChunks)().swap(nameChunks);
}

// ---------------------------------------------------------------------------------------------
// The store lock

namespace {
std::timed_mutex storeMutex;
std::atomic<std::thread::id> storeOwner{};
}  // namespace

bool storeLockFor(int64_t timeoutNs) {
  if (!storeMutex.try_lock_for(std::chrono::nanoseconds(timeoutNs))) return false;
  storeOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool storeHeldHere() {
  return storeOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void storeUnlock() {
  storeOwner.store(std::thread::id(), std::memory_order_relaxed);
  storeMutex.unlock();
}

// ---------------------------------------------------------------------------------------------
// Queries

int32_t getFileCount() { return static_cast<int32_t>(files.size()); }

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
