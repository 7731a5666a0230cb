// What a fork does to the module's locks and threads, registered once, in one order.
#pragma once

#include <cstdint>

// Adds a step run in the child after the core's own, in the order added (at most a few). Called
// once, while the module loads.
void addForkChildStep(void (*step)());

// The number of forks this process is away from the one that loaded the module: a call that
// sees it change is in a child, without the threads it started.
uint64_t forkGeneration();
