// Records from a finished tree, subtree by subtree on several threads.
#include "walk/tree_records.hpp"

#include <algorithm>
#include <atomic>

#include "store/store.hpp"
#include "walk/preorder.hpp"

namespace {
constexpr size_t lookEvery = 1024;  // records written between looks at the stop
}  // namespace

int32_t recordsInParallel(dirNode *root, const std::vector<dirNode *> &others, taskRunner &runner,
                          unsigned threads) {
  sumSubtrees(root, others);
  const size_t total = root->subtree;
  files.resize(total);  // left as it comes: every record is written below

  // A subtree this small is one piece; a larger directory is gone through here, its own
  // records written at once and its subdirectories cut again.
  const size_t pieceSize = std::max<size_t>(4096, total / (size_t{threads} * 8));
  struct piece {
    const dirNode *node;
    size_t at;  // the position of its first record
  };
  std::vector<piece> pieces;
  struct frame {
    const dirNode *node;
    size_t run;
    itemList::reader items;
    size_t at;
  };
  std::vector<frame> path;
  const auto take = [&](const dirNode *node, size_t at) {
    if (node->subtree <= pieceSize) {
      if (node->subtree > 0) pieces.push_back(piece{node, at});
      return;
    }
    path.push_back(frame{
        node, 0, node->runs.empty() ? itemList::reader() : itemList::reader(node->runs[0]->items),
        at});
  };
  size_t sinceLook = 0;  // records written since the last look at the stop
  take(root, 0);
  while (!path.empty()) {
    frame &f = path.back();
    if (f.run == f.node->runs.size()) {
      path.pop_back();
      continue;
    }
    const walkItem *item = f.items.next();
    if (item == nullptr) {
      if (++f.run < f.node->runs.size()) f.items = itemList::reader(f.node->runs[f.run]->items);
      continue;
    }
    if (item->size >= 0) {
      if (++sinceLook == lookEvery) {
        sinceLook = 0;
        if (runner.shouldStop()) break;
      }
      files[f.at++] = fileStructure{item->name, item->size};
    } else if (item->size == itemDir) {
      const size_t at = f.at;
      f.at += item->child->subtree;
      take(item->child, at);  // invalidates f
    }
  }
  if (runner.stopped()) {
    files.clear();
    return scanInterrupted;
  }

  std::atomic<int32_t> status{scanOk};
  const bool whole = runner.run(pieces.size(), [&](size_t i) {
    size_t at = pieces[i].at, since = 0;
    const int32_t end = preorder(pieces[i].node, scanOtherError, [&](const walkItem &item) {
      if (++since == lookEvery) {
        since = 0;
        if (runner.shouldStop()) return false;
      }
      files[at++] = fileStructure{item.name, item.size};
      return true;
    });
    if (end != scanOk) status.store(end);
  });
  if (whole && status.load() == scanOk) return scanOk;
  files.clear();
  return runner.stopped() ? scanInterrupted : status.load();
}
