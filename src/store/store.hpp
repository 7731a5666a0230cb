// The store's containers, shared by the queries and the scan that fills them.
#pragma once

#include <cstddef>
#include <vector>

#include "libpelmor.hpp"
#include "store/big_alloc.hpp"
#include "store/name_index.hpp"

// The records, in walk order or as last sorted. Rebuilt by every sort, so without huge pages
// (see bigAllocator); they are read in order, or one at a time from Python. The store is never
// destroyed (see main.cpp).
using recordArray = std::vector<fileStructure, bigAllocator<fileStructure, false>>;
extern recordArray &files;
extern nameIndex &fileMap;

// One block of name storage. Names are written once and never move until the store is emptied.
struct nameChunk {
  char *base;
  size_t length;
};

// Hands the store the blocks that hold the names of its records; throws std::bad_alloc.
void adoptNames(std::vector<nameChunk> &chunks);

// Empties the store and gives its memory back: records, index and names.
void clearStore();

// In a forked child whose parent was inside a call on another thread: a fresh, empty store.
void resetStoreInChild();
