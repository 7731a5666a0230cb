// How many threads a call may run: the CPUs the process may really use, within a fixed ceiling.
#pragma once

// The most threads a call starts for its CPUs, whatever the machine: past this the file system
// and the memory bus, not the CPUs, set the pace. (A walk whose threads wait on the file system
// starts more: walk/crew_sizing.hpp.)
constexpr unsigned maxWorkers = 64;

// Returns how many threads a call may run, from 1 to maxWorkers: the CPUs of the process's
// affinity mask, and no more than its control group's CPU quota grants (cgroup v2 cpu.max, or
// v1's CFS quota), the tightest along the group's ancestors. Where the quota cannot be read (no
// memory to read it with), the affinity mask alone.
unsigned usableCpus() noexcept;
