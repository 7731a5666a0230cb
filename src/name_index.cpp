// The name index: open addressing with linear probing over a power-of-two table,
// keys kept once each in one growing byte arena.
#include "name_index.hpp"

#include <cstring>
#include <stdexcept>

namespace {

// A fast 64-bit hash of a byte string; names come from the file system, not from a peer.
uint64_t hashBytes(const char *p, size_t len) {
  const uint64_t mul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = len * mul;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * mul;
    h ^= h >> 29;
    p += 8;
    len -= 8;
  }
  if (len > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, len);
    h = (h ^ w) * mul;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

uint32_t keyLength(const char *at) {
  uint32_t len;
  std::memcpy(&len, at, sizeof len);
  return len;
}

}  // namespace

bool nameIndex::matches(uint64_t ref, const char *key, size_t len) const {
  const char *at = keys_.data() + ((ref >> tagBits) - 1);
  return keyLength(at) == len && std::memcmp(at + sizeof(uint32_t), key, len) == 0;
}

size_t nameIndex::keyHash(uint64_t ref) const {
  const char *at = keys_.data() + ((ref >> tagBits) - 1);
  return static_cast<size_t>(hashBytes(at + sizeof(uint32_t), keyLength(at)));
}

const int64_t *nameIndex::find(const char *key, size_t len) const {
  if (count_ == 0) return nullptr;
  const uint64_t h = hashBytes(key, len);
  const uint64_t tag = h >> (64 - tagBits);
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const slot &s = slots_[i];
    if (s.ref == 0) return nullptr;
    if ((s.ref & ((1u << tagBits) - 1)) == tag && matches(s.ref, key, len)) return &s.size;
  }
}

void nameIndex::set(const char *key, size_t len, int64_t size) {
  if (len > UINT32_MAX) throw std::length_error("name too long for the index");
  // Keep the load at or below 3/4, so that probes stay short.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const uint64_t h = hashBytes(key, len);
  const uint64_t tag = h >> (64 - tagBits);
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(h) & mask;
  for (;; i = (i + 1) & mask) {
    slot &s = slots_[i];
    if (s.ref == 0) break;
    if ((s.ref & ((1u << tagBits) - 1)) == tag && matches(s.ref, key, len)) {
      s.size = size;
      return;
    }
  }
  const size_t offset = keys_.size();
  const size_t need = offset + sizeof(uint32_t) + len;
  if (need > keys_.capacity()) keys_.reserve(need + need / 2);
  const uint32_t len32 = static_cast<uint32_t>(len);
  keys_.insert(keys_.end(), reinterpret_cast<const char *>(&len32),
               reinterpret_cast<const char *>(&len32) + sizeof len32);
  keys_.insert(keys_.end(), key, key + len);
  slots_[i] = slot{(static_cast<uint64_t>(offset) + 1) << tagBits | tag, size};
  ++count_;
}

void nameIndex::grow() {
  std::vector<slot> old(slots_.empty() ? 1024 : slots_.size() * 2, slot{0, 0});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const slot &s : old) {
    if (s.ref == 0) continue;
    size_t i = keyHash(s.ref) & mask;
    while (slots_[i].ref != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void nameIndex::clear() {
  if (count_ == 0) return;
  std::memset(static_cast<void *>(slots_.data()), 0, slots_.size() * sizeof(slot));
  keys_.clear();
  count_ = 0;
}
