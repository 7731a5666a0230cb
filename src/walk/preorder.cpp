// The pre-order pass: subtree sizes, and the store's records on one thread.
#include "walk/preorder.hpp"

#include <algorithm>

#include "libpelmor.hpp"
#include "store/store.hpp"

void sumSubtrees(dirNode *root, const std::vector<dirNode *> &others) {
  // Deepest first, so that each node is whole before its parent takes it.
  uint32_t deepest = 0;
  for (const dirNode *n : others) deepest = std::max(deepest, n->depth);
  std::vector<size_t> atDepth(deepest + 2, 0);
  for (const dirNode *n : others) ++atDepth[n->depth + 1];
  for (size_t d = 1; d < atDepth.size(); ++d) atDepth[d] += atDepth[d - 1];
  std::vector<dirNode *> byDepth(others.size());
  for (dirNode *n : others) byDepth[atDepth[n->depth]++] = n;
  const auto own = [](const dirNode *n) {
    uint64_t records = 0;
    for (const auto &run : n->runs) records += run->records;
    return records;
  };
  for (dirNode *n : others) n->subtree = own(n);
  root->subtree = own(root);
  for (size_t i = byDepth.size(); i-- > 0;) byDepth[i]->parent->subtree += byDepth[i]->subtree;
}

int32_t flatten(const dirNode *root, size_t expected, int32_t unreached, poller &poll,
                size_t limit) {
  constexpr unsigned pollEvery = 4096;  // records between looks at the clock
  files.reserve(std::min<size_t>({expected, limit, maxRecords}));
  unsigned counter = 0;
  int32_t status = scanOk;
  const int32_t end = preorder(root, unreached, [&](const walkItem &item) {
    if (++counter == pollEvery) {
      counter = 0;
      if (poll.tick()) return false;
    }
    if (files.size() == limit) return false;
    if (files.size() == maxRecords) {
      status = scanOtherError;  // counts are 32-bit
      return false;
    }
    files.push_back(fileStructure{item.name, item.size});
    return true;
  });
  return status != scanOk ? status : end;
}
