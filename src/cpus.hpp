// How many threads a call may run: the CPUs of the affinity mask, within a fixed ceiling.
#pragma once

#include <sched.h>

// The most threads a call starts, whatever the machine: past this the file system and the
// memory bus, not the CPUs, set the pace.
constexpr unsigned maxWorkers = 64;

// Returns the number of CPUs this process may run on (its affinity mask), at least 1.
inline unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : static_cast<unsigned>(n);
}

