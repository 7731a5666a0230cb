// The store's records made from a finished walk on several threads: the tree is cut into
// subtrees of about equal size, and each is written at its own place.
#pragma once

#include <vector>

#include "threads/task_runner.hpp"
#include "walk/walk_tree.hpp"

// Fills the store's records, not its index, from a walk that ended with nothing failed or
// stopped: `root`, and `others`, every other node. The index is built once the tree is gone, so
// that the two never take memory at once: each is about as large as the records. Returns scanOk
// with the records made, scanInterrupted when `runner` was asked to stop, or another status when
// the tree was not whole after all; in both cases the store is left empty. Throws std::bad_alloc.
int32_t recordsInParallel(dirNode *root, const std::vector<dirNode *> &others, taskRunner &runner,
                          unsigned threads);
