// Fuzz target: the name order of sortFileOnName against memcmp plus length and against a plain
// unsigned byte-by-byte comparison. The first input byte splits the rest into two names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpelmor.hpp"

namespace {

bool byteByByteLess(const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen) {
  for (size_t i = 0; i < aLen && i < bLen; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return aLen < bLen;
}

bool memcmpLess(const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen) {
  const int c = std::memcmp(a, b, std::min(aLen, bLen));
  return c != 0 ? c < 0 : aLen < bLen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t rest = size - 1;
  const size_t split = rest == 0 ? 0 : data[0] % (rest + 1);
  // Stored names hold no NUL: the input's NUL bytes stand for 0x01.
  std::vector<uint8_t> bytes(data + 1, data + size);
  for (uint8_t &c : bytes) c = c == 0 ? 1 : c;
  const std::string a(bytes.begin(), bytes.begin() + split), b(bytes.begin() + split, bytes.end());
  const auto *ua = reinterpret_cast<const uint8_t *>(a.data());
  const auto *ub = reinterpret_cast<const uint8_t *>(b.data());
  const bool ab = nameLess(a.c_str(), b.c_str()), ba = nameLess(b.c_str(), a.c_str());
  if (ab != memcmpLess(ua, a.size(), ub, b.size()) ||
      ab != byteByByteLess(ua, a.size(), ub, b.size())) {
    std::abort();
  }
  if (ba != byteByByteLess(ub, b.size(), ua, a.size())) std::abort();
  if (ab && ba) std::abort();              // a strict order
  if (!ab && !ba && a != b) std::abort();  // and a total one
  return 0;
}
