// A thread's open directories: a few kept open, the least recently used closed first, and the
// opens that reach a directory from the nearest one held open, never following a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "walk/walk_tree.hpp"

class dirCache {
 public:
  // `rootFd` is the walk's, open for its whole length and never closed here.
  dirCache(int rootFd, const dirNode *root, size_t keepOpen)
      : rootFd_(rootFd), root_(root), keepOpen_(keepOpen < 2 ? 2 : keepOpen) {}
  dirCache(const dirCache &) = delete;
  dirCache &operator=(const dirCache &) = delete;
  ~dirCache() { closeAll(); }

  // The outcome of an open: a descriptor that the cache owns, or -1 and the error. `denied`
  // tells that permission keeps the directory itself closed (not one on the way to it).
  struct opened {
    int fd;
    int error;
    bool denied;
  };

  // Opens `node`'s directory, or returns it from the cache. Throws std::bad_alloc.
  opened open(const dirNode *node);

  // A descriptor of another open of the directory on `sharedFd`, for `node`, kept by the cache;
  // `sharedFd` itself when none can be had.
  int reopen(const dirNode *node, int sharedFd);

  // Closes every descriptor it holds.
  void closeAll();

 private:
  struct entry {
    const dirNode *node;
    int fd;
    uint64_t used;
  };

  int find(const dirNode *node);
  // Closes the least recently used descriptor but `except`; false when there is none.
  bool evictOne(int except);
  // Opens `name` below `dirFd`, with room made first so that the cache never holds more than
  // its bound; returns the descriptor, owned by the cache, or -1 with `error` set.
  int openKept(int dirFd, const dirNode *node, int &error);
  // Opens `node` by the whole of `way_` below `baseFd` in one call (openat2), following no link;
  // the error ENOSYS where the system cannot.
  opened openWay(int baseFd, const dirNode *node);

  int rootFd_;
  const dirNode *root_;
  size_t keepOpen_;
  std::vector<entry> entries_;
  std::vector<const dirNode *> way_;  // the directories between a held one and the target
  uint64_t clock_ = 0;
};
