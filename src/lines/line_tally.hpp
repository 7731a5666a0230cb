// What a line count has counted so far.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/newlines.hpp"

// What has been counted so far: newlines, the last byte, and where the next byte comes from.
struct lineTally {
  uint64_t lines = 0;
  char last = '\n';
  uint64_t offset = 0;

  void add(const char *p, size_t n) {
    if (n == 0) return;
    lines += countNewlines(p, n);
    last = p[n - 1];
    offset += n;
  }
};
