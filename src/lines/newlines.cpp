// Newline counting: AVX2 or SSE2 compare-and-accumulate where the CPU has them (chosen once,
// at run time, so the module needs no special build flags), else eight bytes at a time.
#include "lines/newlines.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PELMOR_X86 1
#endif

size_t countNewlinesBytewise(const char *p, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += p[i] == '\n';
  return count;
}

namespace {

// Eight bytes at a time: a byte of x is zero exactly where the word held '\n'.
size_t countWords(const char *p, size_t n) {
  const uint64_t ones7 = 0x7F7F7F7F7F7F7F7FULL;
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t x = w ^ 0x0A0A0A0A0A0A0A0AULL;
    const uint64_t nonzero = (((x & ones7) + ones7) | x) & ~ones7;  // high bit set: byte != 0
    count += 8 - static_cast<size_t>(__builtin_popcountll(nonzero));
  }
  return count + countNewlinesBytewise(p + i, n - i);
}

#ifdef PELMOR_X86
// Per-byte counters of compare results (each 0 or -1), folded into 64-bit sums before they
// can reach 255.
__attribute__((target("avx2"))) size_t countAvx2(const char *p, size_t n) {
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;
  size_t i = 0;
  while (i + 128 <= n) {
    __m256i a = zero, b = zero, c = zero, d = zero;
    for (int round = 0; round < 255 && i + 128 <= n; ++round, i += 128) {
      const char *q = p + i;
      a = _mm256_sub_epi8(
          a, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)), nl));
      b = _mm256_sub_epi8(
          b, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32)), nl));
      c = _mm256_sub_epi8(
          c, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 64)), nl));
      d = _mm256_sub_epi8(
          d, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 96)), nl));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(a, zero));
    total = _mm256_add_epi64(total, _mm256_sad_epu8(b, zero));
    total = _mm256_add_epi64(total, _mm256_sad_epu8(c, zero));
    total = _mm256_add_epi64(total, _mm256_sad_epu8(d, zero));
  }
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), total);
  const uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return static_cast<size_t>(sum) + countWords(p + i, n - i);
}

__attribute__((target("sse2"))) size_t countSse2(const char *p, size_t n) {
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  size_t i = 0;
  while (i + 64 <= n) {
    __m128i a = zero, b = zero, c = zero, d = zero;
    for (int round = 0; round < 255 && i + 64 <= n; ++round, i += 64) {
      const char *q = p + i;
      a = _mm_sub_epi8(a,
                       _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), nl));
      b = _mm_sub_epi8(
          b, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16)), nl));
      c = _mm_sub_epi8(
          c, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 32)), nl));
      d = _mm_sub_epi8(
          d, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 48)), nl));
    }
    total = _mm_add_epi64(total, _mm_sad_epu8(a, zero));
    total = _mm_add_epi64(total, _mm_sad_epu8(b, zero));
    total = _mm_add_epi64(total, _mm_sad_epu8(c, zero));
    total = _mm_add_epi64(total, _mm_sad_epu8(d, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), total);
  return static_cast<size_t>(lanes[0] + lanes[1]) + countWords(p + i, n - i);
}

// CPUID, not __builtin_cpu_supports: some toolchains' runtimes answer that with a stub that
// reports no feature at all.
bool cpuHasSse2() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2);
}

bool cpuHasAvx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the system saves the XMM and YMM registers
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}
#endif

using kernel = size_t (*)(const char *, size_t);

}  // namespace

size_t newlineKernels(const newlineKernel **out) {
  static newlineKernel kernels[3];
  static size_t count = [] {
    size_t n = 0;
#ifdef PELMOR_X86
    if (cpuHasAvx2()) kernels[n++] = {"avx2", countAvx2};
    if (cpuHasSse2()) kernels[n++] = {"sse2", countSse2};
#endif
    kernels[n++] = {"words", countWords};
    return n;
  }();
  *out = kernels;
  return count;
}

size_t countNewlines(const char *p, size_t n) {
  static const kernel chosen = [] {
    const newlineKernel *kernels;
    newlineKernels(&kernels);
    return kernels[0].count;  // the fastest
  }();
  return chosen(p, n);
}
