// Counting newline bytes in a block: vector kernels chosen at run time, and a reference.
#pragma once

#include <cstddef>

// Returns the number of '\n' bytes in p[0, n), with the fastest kernel this CPU supports.
size_t countNewlines(const char *p, size_t n);

// Returns the same count one byte at a time; the reference the fast kernels are checked against.
size_t countNewlinesBytewise(const char *p, size_t n);

// One newline-counting kernel, by name.
struct newlineKernel {
  const char *name;
  size_t (*count)(const char *p, size_t n);
};

// Points `out` at the kernels this CPU can run and returns how many there are; each must give
// the same count as countNewlinesBytewise. For tests and fuzzing.
size_t newlineKernels(const newlineKernel **out);
