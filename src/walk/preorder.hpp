// The pre-order pass over a finished walk's tree: its records in the order of a serial walk, up to
// the first failure, and the store's records made from them on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.hpp"
#include "threads/poller.hpp"
#include "walk/walk_tree.hpp"

// Visits the records of the finished tree below `root` in pre-order: visit(item) for each,
// until it returns false (then scanInterrupted). Returns scanOk, the first failure, or
// `unreached` at the first place the walk did not reach.
template <class Visit>
int32_t preorder(const dirNode *root, int32_t unreached, Visit &&visit) {
  struct frame {
    const dirNode *node;
    size_t run;
    itemList::reader items;
  };
  const auto enter = [](const dirNode *node) {
    return frame{node, 0,
                 node->runs.empty() ? itemList::reader() : itemList::reader(node->runs[0]->items)};
  };
  std::vector<frame> path;  // on the heap: the tree may be deeper than any stack
  path.push_back(enter(root));
  while (!path.empty()) {
    frame &f = path.back();
    const dirNode *node = f.node;
    if (node->failure != scanOk) return node->failure;
    if (f.run == node->runs.size()) {
      if (!node->complete) return unreached;
      path.pop_back();
      continue;
    }
    const entryRun &run = *node->runs[f.run];
    const walkItem *item = f.items.next();
    if (item == nullptr) {
      if (run.failure != scanOk) return run.failure;
      if (!run.done) return unreached;
      if (++f.run < node->runs.size()) f.items = itemList::reader(node->runs[f.run]->items);
      continue;
    }
    if (item->size >= 0) {
      if (!visit(*item)) return scanInterrupted;
    } else if (item->size == itemDir) {
      path.push_back(enter(item->child));  // invalidates f
    }
  }
  return scanOk;
}

// Sums each directory's records and those below it into its `subtree`: `root`, and `others`,
// every other node of the tree, in any order.
void sumSubtrees(dirNode *root, const std::vector<dirNode *> &others);

// Appends the records of the finished tree below `root` to the store in pre-order, up to the
// first failure, which it returns, or to the first place the walk did not reach, where it
// returns `unreached`; stops with scanOtherError at maxRecords records. Looks at `poll` every so
// often, and returns scanInterrupted when it asks to stop or `limit` records are in. Throws
// std::bad_alloc.
int32_t flatten(const dirNode *root, size_t expected, int32_t unreached, poller &poll,
                size_t limit = SIZE_MAX);
