// Where an entry sits in walk order, and which of two places comes first.
#pragma once

#include <cstdint>

struct dirNode;

// A place in walk order: the entry at listing position `ordinal` of `node`. A subdirectory's
// contents come right after its own entry.
struct walkPlace {
  const dirNode *node;
  uint64_t ordinal;
};

// Returns whether `a` comes strictly before `b` in walk order.
bool before(walkPlace a, walkPlace b);
