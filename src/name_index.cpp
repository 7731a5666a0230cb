// The name index: open addressing with linear probing over a table sized once for the
// records at hand, at most three quarters full.
#include "name_index.hpp"

#include <algorithm>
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

constexpr uint64_t tagMask = (1u << 16) - 1;

}  // namespace

// Maps a hash onto the table without a power-of-two size: the high half of hash * size.
size_t nameIndex::home(uint64_t hash) const {
  const uint64_t n = slots_.size();
#if defined(__SIZEOF_INT128__)
  return static_cast<size_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
#else
  return static_cast<size_t>(((hash >> 32) * n) >> 32);
#endif
}

// The position of the slot holding `key`, or of the empty slot where it belongs.
size_t nameIndex::probe(const char *key, size_t len, uint64_t hash) const {
  const uint64_t tag = hash >> (64 - tagBits);
  const size_t n = slots_.size();
  for (size_t i = home(hash);; i = i + 1 == n ? 0 : i + 1) {
    const slot &s = slots_[i];
    if (s.ref == 0) return i;
    if ((s.ref & tagMask) != tag) continue;
    const char *at = keys_.data() + ((s.ref >> tagBits) - 1);
    uint32_t stored;
    std::memcpy(&stored, at, sizeof stored);
    if (stored == len && std::memcmp(at + sizeof stored, key, len) == 0) return i;
  }
}

const int64_t *nameIndex::find(const char *key, size_t len) const {
  if (count_ == 0) return nullptr;
  const slot &s = slots_[probe(key, len, hashBytes(key, len))];
  return s.ref != 0 ? &s.size : nullptr;
}

void nameIndex::assign(const fileStructure *records, size_t count) {
  clear();
  if (count == 0) return;
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    if (records[i].name.size() > UINT32_MAX) throw std::length_error("name too long for the index");
    bytes += sizeof(uint32_t) + records[i].name.size();
  }
  slots_.assign(count + count / 3 + 1, slot{0, 0});
  keys_.reserve(bytes);
  // Hash a batch ahead and prefetch each home slot, so the table's cache misses overlap.
  constexpr size_t batch = 16;
  uint64_t hashes[batch];
  for (size_t first = 0; first < count; first += batch) {
    const size_t n = std::min(batch, count - first);
    for (size_t j = 0; j < n; ++j) {
      const nameString &name = records[first + j].name;
      hashes[j] = hashBytes(name.data(), name.size());
      __builtin_prefetch(&slots_[home(hashes[j])], 1);
    }
    for (size_t j = 0; j < n; ++j) {
      const nameString &name = records[first + j].name;
      slot &s = slots_[probe(name.data(), name.size(), hashes[j])];
      if (s.ref == 0) {
        const uint32_t len = static_cast<uint32_t>(name.size());
        const size_t offset = keys_.size();
        keys_.insert(keys_.end(), reinterpret_cast<const char *>(&len),
                     reinterpret_cast<const char *>(&len) + sizeof len);
        keys_.insert(keys_.end(), name.begin(), name.end());
        s.ref = (static_cast<uint64_t>(offset) + 1) << tagBits | hashes[j] >> (64 - tagBits);
        ++count_;
      }
      s.size = records[first + j].size;
    }
  }
}

void nameIndex::clear() {
  decltype(slots_)().swap(slots_);
  decltype(keys_)().swap(keys_);
  count_ = 0;
}
