// The store's queries: counts, totals, the largest size, reads by position and lookups by name.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libpelmor.hpp"
#include "store/store.hpp"

int32_t getFileCount() {
  // The walk stores at most maxRecords; the count saturates all the same.
  return static_cast<int32_t>(
      std::min<uint64_t>(files.size(), std::min<uint64_t>(maxRecords, INT32_MAX)));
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
