// The store's containers: the records, the name index and the blocks that hold the names.
#include "store/store.hpp"

#include <sys/types.h>

#include <new>
#include <vector>

#include "store/big_alloc.hpp"
#include "store/name_index.hpp"

static_assert(sizeof(off_t) == 8, "BUG: build without 64-bit file offsets");

namespace {
// The blocks that hold the records' names.
std::vector<nameChunk> &nameChunks = *new std::vector<nameChunk>;
}  // namespace

// The store. Names live in nameChunks, which outlives the records that point into it. Never
// destroyed: at exit, a thread of the process may still be inside a call that reads it (a
// daemon thread's sort, or the workers of a scan the interpreter stopped waiting for). The
// references keep it reachable, so a leak checker does not report it.
recordArray &files = *new recordArray;
nameIndex &fileMap = *new nameIndex;

void adoptNames(std::vector<nameChunk> &chunks) {
  nameChunks.reserve(nameChunks.size() + chunks.size());
  nameChunks.insert(nameChunks.end(), chunks.begin(), chunks.end());
  chunks.clear();
}

void clearStore() {
  recordArray().swap(files);
  fileMap.clear();
  for (const nameChunk &c : nameChunks) bigAllocator<char>().deallocate(c.base, c.length);
  std::vector<nameChunk>().swap(nameChunks);
}

void resetStoreInChild() {
  // The old containers may be half made by a thread that is not in this process: their memory
  // is left as it is.
  new (&files) recordArray;
  new (&fileMap) nameIndex;
  new (&nameChunks) std::vector<nameChunk>;
}
