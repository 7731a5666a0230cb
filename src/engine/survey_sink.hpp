// A survey's aggregates, made in the walk: counts and bytes, the largest files, the size classes,
// the files of each directory; what failed; and the frontier a budget leaves. One sink per walker
// thread; the walk's end adds them up (survey_walk).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/wide_sum.hpp"
#include "walk/entry_sink.hpp"
#include "walk/walk_options.hpp"

// Size class k holds the sizes from 4**(k-1) to below 4**k; class 0 the empty files.
constexpr size_t sizeClasses = 33;
inline size_t sizeClass(uint64_t size) {
  const unsigned bits = size == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(size));
  return (bits + 1) / 2;
}

struct classTotals {
  uint64_t files = 0;
  wideSum bytes;
};

// A candidate for the largest files: a name, and how many of the files counted carry it (a file
// and the links to it, where each link counts).
struct largeFile {
  int64_t size;
  walkPlace at;  // the first of them
  std::string name;
  uint64_t records = 1;
};
// Whether `a` comes before `b` among the largest: larger, or as large and first in walk order.
bool largerFirst(const largeFile &a, const largeFile &b);

// A file that may have other names in the tree: counted once, at its first place in walk order.
struct linkedFile {
  dev_t dev;
  ino_t ino;
  dirNode *node;
  walkPlace at;
  int64_t size;
  std::string name;
};

struct failureSeen {
  walkPlace at;
  std::string path;  // below the root; empty for the root
  int error;
  failureKind kind;
};

// What a walk has counted so far, for a progress line: each sink adds its files and bytes every
// so often, and anyone may read them while it walks.
struct surveyProgress {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> bytes{0};
};

class surveySink : public entrySink {
 public:
  surveySink(const walkOptions &options, size_t top, surveyProgress *progress = nullptr)
      : options_(options), top_(top), progress_(progress) {}

  void file(const fileEntry &f, dirPaths &paths) override;
  void failed(const walkFailure &f, dirPaths &paths) override;
  void unlisted(dirNode *node) override;

  // Counts a file of `node` at `at`, named by `name()` if it is among the largest; `viaLink`
  // when that name is a link's target's, which other files may carry too.
  template <class Name>
  void count(dirNode *node, entryRun *run, walkPlace at, int64_t size, bool viaLink, Name &&name);

  uint64_t files = 0;
  wideSum bytes;
  int64_t maxSize = -1;
  classTotals classes[sizeClasses];
  std::vector<largeFile> largest;  // a heap of at most `top`, the last of them on top
  // Names that links gave, as large as the heap's last but not in it: the records of a name met
  // by several sinks add up at the end, and such a name may then come into the largest.
  std::vector<largeFile> tied;
  size_t linkNames = 0;            // names in the heap that came through links
  std::vector<linkedFile> linked;  // files with other names, not yet counted
  std::vector<failureSeen> failures;
  std::vector<dirNode *> frontier;  // left unlisted

 private:
  static constexpr unsigned progressEvery = 256;  // files between additions to the progress

  // Offers a name that other files may carry too (a link's target's), with one entry for all its
  // records, in the heap or among the tied.
  void offerNamed(int64_t size, walkPlace at, std::string &&name, bool viaLink);

  const walkOptions &options_;
  const size_t top_;
  surveyProgress *const progress_;
  unsigned unshown_ = 0;  // files counted since the last addition to the progress
  uint64_t unshownBytes_ = 0;
};

// Offers `candidate` to a heap of at most `top` of the largest.
void offerLargest(std::vector<largeFile> &heap, size_t top, largeFile &&candidate);
// The entry of `name` among `files`, or null.
largeFile *entryOf(std::vector<largeFile> &files, const std::string &name);
// Whether a file of `size` at `at` would enter the heap.
bool entersLargest(const std::vector<largeFile> &heap, size_t top, int64_t size, walkPlace at);

template <class Name>
void surveySink::count(dirNode *node, entryRun *run, walkPlace at, int64_t size, bool viaLink,
                       Name &&name) {
  const uint64_t weight = static_cast<uint64_t>(size);
  ++files;
  bytes.add(weight);
  if (progress_ != nullptr) {
    unshownBytes_ += weight;
    if (++unshown_ == progressEvery) {
      progress_->files.fetch_add(unshown_, std::memory_order_relaxed);
      progress_->bytes.fetch_add(unshownBytes_, std::memory_order_relaxed);
      unshown_ = 0;
      unshownBytes_ = 0;
    }
  }
  if (size > maxSize) maxSize = size;
  classTotals &c = classes[sizeClass(weight)];
  ++c.files;
  c.bytes.add(weight);
  if (run != nullptr) {
    ++run->records;
    run->bytes.add(weight);
  } else {
    ++node->subtree;
    node->subtreeBytes.add(weight);
  }
  if (viaLink || linkNames > 0) {
    offerNamed(size, at, name(), viaLink);
    return;
  }
  if (entersLargest(largest, top_, size, at)) {
    offerLargest(largest, top_, largeFile{size, at, name()});
  }
}
