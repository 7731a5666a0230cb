// The export of a tree in ncdu's JSON format (major version 1, minor 2), streamed to a descriptor
// in depth-first walk order by the survey's entry rules, with what the survey would have counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/wide_sum.hpp"
#include "threads/poller.hpp"
#include "walk/entry_sink.hpp"
#include "walk/walk_options.hpp"

struct exportRequest {
  std::string root;  // the root's path as given: opened once, named by its canonical path
  walkOptions options;
  std::string progver;    // the metadata's "progver"
  int64_t timestamp = 0;  // the metadata's "timestamp", in seconds since the epoch
};

// A failure of the walk, named and passed as the survey's walk names it.
struct exportFailure {
  std::string path;  // below the root; empty for the root
  int error;
  failureKind kind;
};

struct exportOutcome {
  uint64_t files = 0;  // what the survey counts by the same options: files, and their bytes
  wideSum bytes;
  std::vector<exportFailure> failures;  // in walk order
  int rootError = 0;                    // errno, for a root that could not be opened as a directory
  int writeError = 0;                   // errno, for a write to the output that failed
};

// Walks the request's tree and writes its export to `outFd`, as far as it comes: the calling
// thread writes, and once the walk proves long, workers on up to usableCpus() list the
// directories just ahead of it; the text is the same on any number of threads. Returns scanOk;
// scanMissing, scanNotDirectory or scanFsError (rootError set) for a root that cannot be walked,
// with nothing written; scanFsError with writeError set when the output took no more;
// scanInterrupted when `interrupt` asked to stop (or the process forked on the way);
// scanOtherError when memory ran out. What was written on a failure is a truncated export.
int32_t exportNcdu(const exportRequest &request, int outFd, const interruptCheck &interrupt,
                   exportOutcome &out);
