// The survey's walk: one walk of a tree on every CPU by the options' rules, its aggregates made
// as it goes, its failures named and passed; with a budget, it hands back the directories it did
// not list, and it can start from such a frontier.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/survey_sink.hpp"
#include "threads/poller.hpp"
#include "walk/walk_options.hpp"

// A directory below the root, with the device and inode its parent's listing saw.
struct frontierDir {
  std::string path;  // below the root, components joined by "/"
  dev_t dev;
  ino_t ino;
};

struct surveyRequest {
  std::string root;
  walkOptions options;
  size_t top = 10;
  uint32_t depth = 1;     // directories down to this level are reported
  int64_t budgetNs = -1;  // no directory is listed after this, but the first; < 0 for none
  std::vector<frontierDir> starts;     // where the walk starts; empty for the root
  surveyProgress *progress = nullptr;  // what it has counted so far, or null
};

struct surveyResult {
  // What the root was. For a walk that cannot start at all: no such root, or no root to be
  // opened (rootError, then reported among the failures).
  enum class rootKind { directory, file, other, missing, failed } root = rootKind::directory;
  uint64_t files = 0;
  wideSum bytes;
  int64_t maxSize = -1;
  std::vector<largeFile> largest;  // the largest first
  classTotals classes[sizeClasses];
  struct dirRow {
    std::string path;  // below the root; empty for the root
    uint32_t level;
    uint64_t files;  // in it and below
    wideSum bytes;
    uint64_t ownFiles;  // in it
    wideSum ownBytes;
  };
  std::vector<dirRow> dirs;           // in walk order: down to the depth, and each start
  std::vector<failureSeen> failures;  // in walk order
  std::vector<frontierDir> frontier;  // in walk order
};

// Walks the request's tree into `out`. Returns scanOk; scanInterrupted when `interrupt` asked to
// stop (or the process forked on the way); scanOtherError when memory ran out, with `out` as far
// as it came. Throws std::bad_alloc only before the walk.
int32_t surveyWalk(const surveyRequest &request, const interruptCheck &interrupt,
                   surveyResult &out);
