// One thread's share of a walk: it takes tasks, lists directories with getdents64, looks at
// each entry relative to its directory's descriptor by the walk's rules, fills the nodes' runs
// with the subdirectories and hands the files to its sink. A long listing is split into runs of
// entries that other threads look at.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "walk/crew_sizing.hpp"
#include "walk/dir_cache.hpp"
#include "walk/entry_sink.hpp"
#include "walk/walk_context.hpp"
#include "walk/walk_place.hpp"
#include "walk/walk_tree.hpp"

class walker final : private dirPaths {
 public:
  walker(walkContext &walk, size_t keepOpen, entrySink &sink);
  walker(const walker &) = delete;
  walker &operator=(const walker &) = delete;

  // Takes tasks for `role` until the walk is over for it, then closes its descriptors.
  void work(walkRole &role);

  std::vector<std::unique_ptr<dirNode>> nodes;  // the directories it found

  // What this thread has done so far, as of its last tick (its CPU time and sleeps as of one
  // in the last millisecond or so); read by any thread.
  crewUsage usage() const {
    return crewUsage{entriesSeen_.load(std::memory_order_relaxed),
                     cpuNs_.load(std::memory_order_relaxed),
                     sleeps_.load(std::memory_order_relaxed)};
  }

 private:
  // Runs one task; false when it could not start for want of a descriptor. `next` is set to
  // a subdirectory this thread takes next itself, or null.
  bool runTask(const task &t, walkRole &role, dirNode *&next);
  bool list(dirNode *node, walkRole &role, dirNode *&next);
  void lookAtRun(int dirFd, dirNode *node, entryRun &run, walkRole &role, dirNode *&next);
  // The entry at `ordinal` of `node`'s listing, of the listing's type.
  struct entry {
    int dirFd;
    dirNode *node;
    entryRun &run;
    const char *name;
    size_t length;
    uint64_t ordinal;
    ino_t ino;  // as the listing gave it
  };
  void lookAt(const entry &e, unsigned char type);
  void lookAtEntry(const entry &e, unsigned char type);
  // An entry whose type is known and not a regular file; `st` its status where it is known.
  void lookAtType(const entry &e, unsigned char type, const struct stat *st);
  void lookAtLink(const entry &e);
  void addDirectory(const entry &e, const struct stat *st);
  // What the opened directory of `node` is to a walk that checks directories: the one its listing
  // named, one that replaced it since, or one on another file system that the walk leaves out.
  enum class openedAs { listed, changed, elsewhere };
  openedAs whatOpened(int dirFd, dirNode *node);
  void fail(entryRun &run, int32_t status, walkPlace at);
  // A failure of the entry, with errno `error`: the walk stops there, or names it and goes on.
  void entryFailed(const entry &e, int error);
  // Leaves the directory of `node` to the frontier when the walk's budget is spent.
  bool leftUnlisted(dirNode *node);
  // Every few entries, and at least every millisecond: the role's duties, and whether the walk
  // stopped or a failure before `at` cancels this work. True to stop.
  bool tick(walkRole &role, walkPlace at);
  // Queues the subdirectories found, but the first, which `next` takes when it is free. Called
  // at each tick as well as at the end of a buffer, so that where each entry takes long (a
  // network file system) other threads have them long before the listing is looked at.
  void queueChildren(dirNode *&next);
  void queueRun(dirNode *node, entryRun *run);
  // `node`'s path below the root, ending in "/" (empty for the root).
  const std::string &pathOf(const dirNode *node) override;
  // The path of an entry of `node`, for the excludes.
  const std::string &entryPath(const dirNode *node, const char *name, size_t length);

  walkContext &walk_;
  entrySink &sink_;
  const walkOptions &options_;
  dirCache cache_;
  blockWriter items_;  // the runs' items and the nodes' names
  std::unique_ptr<char[]> listing_;
  std::vector<dirNode *> children_;  // found by the current task, not yet queued
  std::vector<const dirNode *> chain_;
  std::string path_;
  const dirNode *pathNode_ = nullptr;
  std::string linkTarget_;
  std::string entryPath_;
  uint64_t listed_ = 0;     // entries of the current listing seen so far
  unsigned sinceTick_ = 0;  // entries looked at since the last tick
  unsigned batch_ = 1;      // entries between ticks now: from 1, doubled while calls are quick
  int64_t batchStart_ = 0;
  int64_t usageAt_ = 0;  // when its CPU time and sleeps were last read
  std::atomic<uint64_t> entriesSeen_{0};
  std::atomic<int64_t> cpuNs_{0};
  std::atomic<long> sleeps_{0};
};
