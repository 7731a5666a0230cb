// A sum of sizes that cannot overflow: high * 2**64 + low.
#pragma once

#include <cstdint>

struct wideSum {
  uint64_t high = 0;
  uint64_t low = 0;

  void add(uint64_t value) {
    low += value;
    high += low < value;
  }
  void add(const wideSum &other) {
    add(other.low);
    high += other.high;
  }
  void subtract(const wideSum &other) {
    high -= other.high + (low < other.low);
    low -= other.low;
  }
};
