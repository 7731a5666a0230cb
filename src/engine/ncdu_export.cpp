// The ncdu export: the calling thread writes each directory's listing in walk order, depth
// first, while workers list and measure the directories just ahead of it, so that the text is
// the one walk's on any number of threads, and memory follows the depth and a bounded window.
#include "engine/ncdu_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/ncdu_crew.hpp"
#include "engine/ncdu_held_dir.hpp"
#include "engine/ncdu_lister.hpp"
#include "engine/ncdu_listing.hpp"
#include "engine/ncdu_output.hpp"
#include "engine/ncdu_text.hpp"
#include "engine/ncdu_window.hpp"
#include "status.hpp"
#include "sys/eintr.hpp"
#include "sys/fd_owner.hpp"
#include "sys/make_room.hpp"
#include "threads/cpus.hpp"
#include "walk/walk_crew.hpp"

namespace {

constexpr size_t mostAhead = 1024;                   // listings taken or done ahead of the writer
constexpr size_t mostBytesAhead = size_t{32} << 20;  // and what the done ones weigh
constexpr size_t mostHeld = 256;                     // listed directories' descriptors held
constexpr size_t sparedDescriptors = 32;             // left to the rest of the process
constexpr size_t workerDescriptors = 8;              // a worker's, with room for what is held

struct devIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const devIno &o) const { return dev == o.dev && ino == o.ino; }
};
struct devInoHash {
  size_t operator()(const devIno &k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^
                                 static_cast<uint64_t>(k.dev));
  }
};

// The calling thread's part: the listings written in walk order, each directory's text up to a
// subdirectory, then that subdirectory's listing, then on.
class ncduWriter {
 public:
  ncduWriter(const ncduTree &tree, ncduOutput &json, poller &poll, exportOutcome &out,
             size_t workers)
      : json_(json),
        poll_(poll),
        out_(out),
        window_(mostAhead, mostBytesAhead),
        crew_(tree, window_, poll, workers) {}

  // Writes the root and everything below it; returns a status as exportNcdu does.
  int32_t run(const std::string &rootName, const struct stat &rootSt) {
    const int32_t status = writeAll(rootName, rootSt);
    crew_.finish();
    return status;
  }

  // The status of an export that stopped early: the output failed, memory ran out, or the call
  // must stop.
  int32_t stopStatus() const {
    return json_.error() != 0    ? scanFsError
           : crew_.outOfMemory() ? scanOtherError
                                 : scanInterrupted;
  }

 private:
  // A listing being written, and how far: its first part, which holds the slots of the later
  // ones of a long listing, and the part being written, when it is a later one.
  struct frame {
    std::unique_ptr<ncduListing> first;
    std::unique_ptr<ncduListing> later;
    size_t nextPart = 0;
    size_t piece = 0;
    size_t textAt = 0;
    size_t failureAt = 0;
    size_t linkedAt = 0;
  };

  int32_t writeAll(const std::string &rootName, const struct stat &rootSt) {
    std::vector<std::unique_ptr<ncduJob>> first;
    first.push_back(std::make_unique<ncduJob>());
    ncduJob &root = *first.back();
    root.dev = rootSt.st_dev;
    root.ino = rootSt.st_ino;
    root.parentDev = rootSt.st_dev;
    root.slot = &rootSlot_;
    root.rootName = &rootName;
    window_.add(first);
    if (!enter(rootSlot_)) return stopStatus();
    while (!frames_.empty()) {
      frame &f = frames_.back();
      ncduListing &listing = f.later ? *f.later : *f.first;
      if (f.piece == listing.pieces.size()) {
        if (f.nextPart == f.first->partCount) {
          frames_.pop_back();
        } else if (!nextPart(f)) {
          return stopStatus();
        }
        continue;
      }
      const ncduPiece &piece = listing.pieces[f.piece++];
      json_.text().append(listing.text, f.textAt, piece.textEnd - f.textAt);
      f.textAt = piece.textEnd;
      for (; f.failureAt < piece.failuresEnd; ++f.failureAt) {
        out_.failures.push_back(std::move(listing.failures[f.failureAt]));
      }
      for (; f.linkedAt < piece.linkedEnd; ++f.linkedAt) {
        const ncduLinked &l = listing.linked[f.linkedAt];
        if (seen_.insert(devIno{l.dev, l.ino}).second) {
          ++out_.files;
          out_.bytes.add(l.size);
        }
      }
      if (!json_.maybeFlush()) return stopStatus();
      if (piece.child != noChild && !enter(listing.children[piece.child])) return stopStatus();
    }
    return poll_.stopped() ? scanInterrupted : scanOk;
  }

  // Makes the listing of `slot` the one written next; false when the export stops first.
  bool enter(ncduSlot &slot) {
    makeRoom(frames_);
    std::unique_ptr<ncduListing> listing = crew_.listingOf(slot);
    if (!listing) return false;
    out_.files += listing->files;
    out_.bytes.add(listing->bytes);
    frames_.emplace_back();
    frames_.back().first = std::move(listing);
    return true;
  }

  // Makes the next part of the frame's long listing the one written; false when the export
  // stops first.
  bool nextPart(frame &f) {
    std::unique_ptr<ncduListing> part = crew_.listingOf(f.first->parts[f.nextPart]);
    if (!part) return false;
    ++f.nextPart;
    out_.files += part->files;
    out_.bytes.add(part->bytes);
    f.later = std::move(part);
    f.piece = f.textAt = f.failureAt = f.linkedAt = 0;
    return true;
  }

  ncduOutput &json_;
  poller &poll_;
  exportOutcome &out_;
  std::unordered_set<devIno, devInoHash> seen_;  // files with other names, counted once
  ncduSlot rootSlot_;
  std::vector<frame> frames_;  // from the root's listing to the deepest being written
  ncduWindow window_;
  ncduCrew crew_;  // last: its workers are joined before the listings they fill go
};

std::string canonicalName(const std::string &root) {
  char *real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return root;
  std::string name(real);
  std::free(real);
  return name;
}

}  // namespace

int32_t exportNcdu(const exportRequest &request, int outFd, const interruptCheck &interrupt,
                   exportOutcome &out) {
  poller poll(interrupt);
  fdOwner rootFd(retryOnEintr(
      [&] { return ::open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  struct stat st;
  if (rootFd.get() < 0 || ::fstat(rootFd.get(), &st) != 0) {
    out.rootError = errno;
    return errno == ENOENT ? scanMissing : errno == ENOTDIR ? scanNotDirectory : scanFsError;
  }
  try {
    ncduOutput json(outFd, poll);
    json.raw("[1,2,{\"progname\":\"pelmor\",\"progver\":");
    appendName(json.text(), request.progver.data(), request.progver.size());
    json.raw(",\"timestamp\":");
    appendNumber(json.text(), static_cast<uint64_t>(request.timestamp));
    json.raw("},\n");
    // Descriptors: a few for each worker, some for the rest of the process, and a share of
    // what is left for listed directories whose subdirectories are still to be opened.
    const size_t spare = freeDescriptors();
    const size_t workers =
        spare > sparedDescriptors
            ? std::min<size_t>(usableCpus() - 1, (spare - sparedDescriptors) / workerDescriptors)
            : 0;
    heldDirs held(std::min(mostHeld, spare / 4));
    const ncduTree tree{request.options, excludeRule(request.options),
                        rootFd.get(),    request.root.c_str(),
                        st.st_dev,       held};
    ncduWriter walk(tree, json, poll, out, workers);
    const int32_t status = walk.run(canonicalName(request.root), st);
    if (status != scanOk) {
      if (status == scanFsError) out.writeError = json.error();
      return status;
    }
    json.raw("]");
    if (!json.flush()) {
      out.writeError = json.error();
      return walk.stopStatus();
    }
    return scanOk;
  } catch (const std::bad_alloc &) {
    return scanOtherError;
  }
}
