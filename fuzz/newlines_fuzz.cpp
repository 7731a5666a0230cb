// Fuzz target: every newline kernel against the byte-by-byte count, on blocks of any length
// and alignment. The first input byte picks the alignment; the rest is the block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lines/newlines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t shift = data[0] % 64;
  std::vector<char> block(shift + size - 1);
  if (size > 1) std::memcpy(block.data() + shift, data + 1, size - 1);
  const char *p = block.data() + shift;
  const size_t n = size - 1;
  const size_t expected = countNewlinesBytewise(p, n);
  const newlineKernel *kernels;
  const size_t count = newlineKernels(&kernels);
  for (size_t k = 0; k < count; ++k) {
    const size_t got = kernels[k].count(p, n);
    if (got != expected) {
      std::fprintf(stderr, "%s counted %zu newlines in %zu bytes at +%zu, expected %zu\n",
                   kernels[k].name, got, n, shift, expected);
      std::abort();
    }
  }
  if (countNewlines(p, n) != expected) std::abort();
  return 0;
}
