// One thread's share of a walk: it takes tasks, lists directories with getdents64, looks at
// each entry relative to its directory's descriptor, and fills the nodes' runs. A long listing
// is split into runs of entries that other threads look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "walk/dir_cache.hpp"
#include "walk/walk_context.hpp"
#include "walk/walk_place.hpp"
#include "walk/walk_tree.hpp"

class walker {
 public:
  walker(walkContext &walk, size_t keepOpen);
  walker(const walker &) = delete;
  walker &operator=(const walker &) = delete;

  // Takes tasks for `role` until the walk is over for it, then closes its descriptors.
  void work(walkRole &role);

  blockWriter names;                            // the records' names, for the store
  std::vector<std::unique_ptr<dirNode>> nodes;  // the directories it found
  size_t records = 0;

 private:
  // Runs one task; false when it could not start for want of a descriptor. `next` is set to
  // a subdirectory this thread takes next itself, or null.
  bool runTask(const task &t, walkRole &role, dirNode *&next);
  bool list(dirNode *node, walkRole &role, dirNode *&next);
  void lookAtRun(int dirFd, dirNode *node, entryRun &run, walkRole &role, dirNode *&next);
  void lookAt(int dirFd, dirNode *node, entryRun &run, const char *name, size_t length,
              unsigned char type, uint64_t ordinal);
  void lookAtEntry(int dirFd, dirNode *node, entryRun &run, const char *name, size_t length,
                   unsigned char type, uint64_t ordinal);
  void lookAtType(int dirFd, dirNode *node, entryRun &run, const char *name, size_t length,
                  unsigned char type, uint64_t ordinal);
  void recordFile(dirNode *node, entryRun &run, const char *name, size_t length, int64_t size);
  int32_t recordLink(dirNode *node, entryRun &run, const char *name, int64_t size);
  void fail(entryRun &run, int32_t status, walkPlace at);
  // Every few entries: the role's duties, a look at the clock for a slow disk, and whether
  // the walk stopped or a failure before `at` cancels this work. True to stop.
  bool tick(walkRole &role, walkPlace at);
  // Queues the subdirectories found, but the first, which `next` takes when it is free.
  void queueChildren(dirNode *&next);
  void queueRun(dirNode *node, entryRun *run);
  // `node`'s path below the root, ending in "/" (empty for the root).
  const std::string &pathOf(const dirNode *node);

  walkContext &walk_;
  dirCache cache_;
  blockWriter items_;  // the runs' items and the nodes' names
  std::unique_ptr<char[]> listing_;
  std::vector<dirNode *> children_;  // found by the current task, not yet queued
  std::vector<const dirNode *> chain_;
  std::string path_;
  const dirNode *pathNode_ = nullptr;
  std::string linkTarget_;
  uint64_t listed_ = 0;     // entries of the current listing seen so far
  unsigned sinceTick_ = 0;  // entries looked at since the last tick
  int64_t batchStart_ = 0;
  long batchSleeps_ = -1;  // sleeps at the end of the last batch, if it was slow
  long batchReads_ = 0;    // and the blocks read from the disk by then
};
