// Fuzz target: the name order of sortFileOnName against memcmp plus length and against a plain
// unsigned byte-by-byte comparison. The first input byte splits the rest into two names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../src/main.hpp"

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
  const uint8_t *a = data + 1, *b = data + 1 + split;
  const size_t aLen = split, bLen = rest - split;
  const char *ca = reinterpret_cast<const char *>(a), *cb = reinterpret_cast<const char *>(b);
  const bool ab = nameLess(ca, aLen, cb, bLen), ba = nameLess(cb, bLen, ca, aLen);
  if (ab != memcmpLess(a, aLen, b, bLen) || ab != byteByByteLess(a, aLen, b, bLen)) std::abort();
  if (ba != byteByByteLess(b, bLen, a, aLen)) std::abort();
  if (ab && ba) std::abort();  // a strict order
  const bool equal = aLen == bLen && std::memcmp(a, b, aLen) == 0;
  if (!ab && !ba && !equal) std::abort();  // and a total one
  return 0;
}
