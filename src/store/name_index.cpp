// The name index: open addressing with linear probing over a table sized once for the
// records at hand, at most three quarters full.
#include "store/name_index.hpp"

#include <cstring>

#include "sys/bug.hpp"

namespace {

// The tag sits above the address: 16 bits where pointers have 48, 32 where they have 32.
constexpr unsigned tagShift = sizeof(void *) == 8 ? 48 : 32;
constexpr uint64_t addressMask = (uint64_t{1} << tagShift) - 1;
constexpr const char *noTagRoom = "a name's address does not leave room for the index tag";

// The tag comes from the low bits of the hash; the home slot from the high ones, so that
// neighbouring slots do not share tags.
uint64_t tagOf(uint64_t hash) { return (hash & 0xFFFF) | 1; }  // never 0: 0 marks an empty slot

const char *keyOf(uint64_t ref) {
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(ref & addressMask));
}

}  // namespace

// A fast 64-bit hash of a byte string; names come from the file system, not from a peer.
uint64_t nameIndex::hashOf(const char *p, size_t len) {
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
  const uint64_t tag = tagOf(hash) << tagShift;
  const size_t n = slots_.size();
  for (size_t i = home(hash);; i = i + 1 == n ? 0 : i + 1) {
    const slot &s = slots_[i];
    if (s.ref == 0) return i;
    if ((s.ref & ~addressMask) != tag) continue;
    const char *stored = keyOf(s.ref);
    if (std::strncmp(stored, key, len) == 0 && stored[len] == 0) return i;
  }
}

const int64_t *nameIndex::find(const char *key, size_t len) const {
  if (count_ == 0) return nullptr;
  const slot &s = slots_[probe(key, len, hashOf(key, len))];
  return s.ref != 0 ? &s.size : nullptr;
}

void nameIndex::reserve(size_t count) {
  const size_t n = count + count / 3 + 1;
  decltype(slots_)().swap(slots_);
  // Left as they come: a fresh mapping is zero already, and writing a large table first
  // would cost a pass that nothing can interrupt. Only memory from malloc is cleared.
  slots_.resize(n);
  if (n * sizeof(slot) < bigAllocator<slot>::mappedBlockFrom)
    std::memset(slots_.data(), 0, n * sizeof(slot));
}

void nameIndex::insert(const char *key, size_t len, uint64_t hash, int64_t size) {
  slot &s = slots_[probe(key, len, hash)];
  if (s.ref == 0) {
    const uint64_t address = reinterpret_cast<uintptr_t>(key);
    if ((address & ~addressMask) != 0) failBug(noTagRoom);
    s.ref = address | tagOf(hash) << tagShift;
    ++count_;
  }
  s.size = size;
}

bool nameIndex::insertShared(const char *key, size_t len, uint64_t hash, int64_t order) {
  const uint64_t address = reinterpret_cast<uintptr_t>(key);
  if ((address & ~addressMask) != 0) failBug(noTagRoom);
  const uint64_t tag = tagOf(hash) << tagShift;
  const size_t n = slots_.size();
  for (size_t i = home(hash);; i = i + 1 == n ? 0 : i + 1) {
    slot &s = slots_[i];
    uint64_t ref = __atomic_load_n(&s.ref, __ATOMIC_ACQUIRE);
    bool added = false;
    if (ref == 0) {
      added = __atomic_compare_exchange_n(&s.ref, &ref, address | tag, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE);
      // Lost the race: `ref` is now the winner's key, which may be this one.
    }
    if (added || ((ref & ~addressMask) == tag && std::strncmp(keyOf(ref), key, len) == 0 &&
                  keyOf(ref)[len] == 0)) {
      // The last record under the key wins, whichever thread got there first. Positions are
      // kept one up, so that a zero slot means none.
      int64_t seen = __atomic_load_n(&s.lastPosition, __ATOMIC_RELAXED);
      while (seen < order + 1 &&
             !__atomic_compare_exchange_n(&s.lastPosition, &seen, order + 1, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED)) {
      }
      return added;
    }
  }
}

void nameIndex::clear() {
  decltype(slots_)().swap(slots_);
  count_ = 0;
}
