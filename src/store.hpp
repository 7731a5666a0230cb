// The store's containers, shared by the queries and the scan that fills them.
#pragma once

#include <cstddef>
#include <vector>

#include "big_alloc.hpp"
#include "main.hpp"
#include "name_index.hpp"

extern std::vector<fileStructure, bigAllocator<fileStructure>> files;
extern nameIndex fileMap;

// One block of name storage. Names are written once and never move until the store is emptied.
struct nameChunk {
  char *base;
  size_t length;
};

// Hands the store the blocks that hold the names of its records; throws std::bad_alloc.
void adoptNames(std::vector<nameChunk> &chunks);

// Empties the store and gives its memory back: records, index and names.
void clearStore();
