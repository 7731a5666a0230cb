// What passes between the export's threads: a directory to list, with its place in walk order
// and what its parent listed of it, or a part of a long one; and its listing, as text cut where
// its subdirectories go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ncdu_export.hpp"
#include "engine/ncdu_held_dir.hpp"
#include "sys/wide_sum.hpp"

struct ncduListing;

// Where a subdirectory's listing goes, in its parent's listing. Its state is the window's,
// changed under the window's lock; once done, the writer may read it and take the listing
// without the lock.
struct ncduSlot {
  enum class state : uint8_t { pending, taken, done };
  std::atomic<state> now{state::pending};
  std::unique_ptr<ncduListing> listing;  // once done, until the writer takes it
};

// A later part of a long listing, measured by any thread while others measure the rest: its
// entries as the lister read them, and whether it is the last, which closes the array.
struct ncduPart {
  std::string names;  // each entry's d_type, its name, a NUL
  bool last = false;
  int readError = 0;  // for the last: how the listing stopped early, or 0
};

// A directory to list, or a later part of one (`part` set; `parent` is then the directory's own
// descriptor).
struct ncduJob {
  // Its place in walk order: the subdirectory's index at each level, which below a long listing
  // is its part's index and then its own in that part; a later part's, the part's index.
  std::vector<uint32_t> order;
  std::string path;   // below the root, "/" at the end; empty for the root
  size_t nameAt = 0;  // where its name begins in `path`
  dev_t dev = 0;      // its device and inode as its parent listed them
  ino_t ino = 0;
  dev_t parentDev = 0;
  parentFd parent;                        // what to open it from, when that is held
  ncduSlot *slot = nullptr;               // where its listing goes
  const std::string *rootName = nullptr;  // for the root only: its canonical name
  std::unique_ptr<ncduPart> part;
};

// A file that may have other names: the writer counts it once, at its first place in walk order.
struct ncduLinked {
  dev_t dev;
  ino_t ino;
  uint64_t size;
};

// A stretch of a listing, up to a subdirectory whose listing is written next; the last stretch
// has none. Ends are offsets in the listing's text, failures and linked files.
struct ncduPiece {
  size_t textEnd;
  size_t failuresEnd;
  size_t linkedEnd;
  size_t child;  // index in the listing's children, or noChild
};
constexpr size_t noChild = SIZE_MAX;

// A directory as the export writes it, but for its subdirectories' listings: its array's text
// from its opening item to its closing "]".
struct ncduListing {
  std::string text;
  std::vector<exportFailure> failures;  // in walk order; a listing cut short, last
  std::vector<ncduLinked> linked;
  std::vector<ncduPiece> pieces;
  std::unique_ptr<ncduSlot[]> children;
  std::unique_ptr<ncduSlot[]> parts;  // of a long listing: its later parts, written after it
  size_t partCount = 0;
  uint64_t files = 0;  // the files that count wherever they are met, and their bytes
  wideSum bytes;

  // The bytes it holds, near enough, for the window's bound.
  size_t weight() const {
    return sizeof *this + text.capacity() + failures.capacity() * sizeof(exportFailure) +
           linked.capacity() * sizeof(ncduLinked) + pieces.capacity() * sizeof(ncduPiece);
  }
};
