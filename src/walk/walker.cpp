// One thread's share of a walk: taking tasks, listing directories and splitting long listings.
// What it makes of each entry is in walker_entries.cpp.
#include "walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "sys/eintr.hpp"
#include "sys/make_room.hpp"
#include "walk/entry_rules.hpp"

namespace {

constexpr size_t listingSize = 64 * 1024;    // getdents64 buffer
constexpr size_t entriesPerRun = 1024;       // entries per split run
constexpr size_t splitFrom = 2048;           // listings at least this long are split
constexpr unsigned tickEvery = 64;           // entries between ticks, at most
constexpr int64_t tickSpanNs = 1000 * 1000;  // and the time between them, at most, where calls wait

// One reference to the descriptor of a shared listing; the last one closes it.
class shareRef {
 public:
  shareRef(walkContext &walk, sharedDir *dir) : walk_(walk), dir_(dir) {}
  shareRef(const shareRef &) = delete;
  shareRef &operator=(const shareRef &) = delete;
  ~shareRef() {
    if (dir_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      dir_->fd.reset();
      walk_.endShare();
    }
  }

 private:
  walkContext &walk_;
  sharedDir *dir_;
};

// The entries of a getdents64 buffer of `n` bytes, "." and ".." left out.
size_t entriesIn(const char *listing, ssize_t n) {
  size_t entries = 0;
  for (ssize_t at = 0; at < n;) {
    const auto *d = reinterpret_cast<const struct dirent64 *>(listing + at);
    at += d->d_reclen;
    if (!isDotName(d->d_name)) ++entries;
  }
  return entries;
}

// Where a task starts in walk order.
walkPlace startOf(const task &t) { return walkPlace{t.node, t.run != nullptr ? t.run->first : 0}; }

}  // namespace

walker::walker(walkContext &walk, size_t keepOpen, entrySink &sink)
    : walk_(walk),
      sink_(sink),
      options_(walk.options()),
      cache_(walk.rootFd(), walk.rootNode(), keepOpen) {}

bool walker::leftUnlisted(dirNode *node) {
  if (!walk_.leavesUnlisted()) return false;
  try {
    sink_.unlisted(node);
  } catch (const std::bad_alloc &) {
    walk_.failedAt(walkPlace{node->parent, node->ordinal});
  }
  return true;
}

void walker::work(walkRole &role) {
  taskStack &tasks = walk_.tasks();
  task t;
  while (tasks.take(t, role)) {
    bool taken = true;  // t came from the stack, not from a listing of this thread's
    bool ran = true;
    if (t.run == nullptr && leftUnlisted(t.node)) {
      tasks.finished();
      continue;
    }
    for (;;) {
      dirNode *next = nullptr;
      if (!runTask(t, role, next)) {
        ran = false;
        break;
      }
      if (next == nullptr || leftUnlisted(next)) break;
      if (role.retires()) {  // the subdirectory it would take next goes to the others
        try {
          tasks.push(task{next, nullptr});
          break;
        } catch (const std::bad_alloc &) {
        }
      }
      t = task{next, nullptr};
      taken = false;
    }
    if (!ran) {
      // No descriptor to be had: the task waits on the stack until others let theirs go.
      cache_.closeAll();
      try {
        if (taken) {
          tasks.giveBack(t);
        } else {
          tasks.push(t);
          tasks.finished();
        }
      } catch (const std::bad_alloc &) {
        walk_.failedAt(startOf(t));  // lost, and the walk fails there
        tasks.finished();
      }
      role.backOff();
      continue;
    }
    tasks.finished();
  }
  cache_.closeAll();
}

bool walker::runTask(const task &t, walkRole &role, dirNode *&next) {
  batchStart_ = nowNs();  // a batch is timed from here: a wait for the task is not the calls'
  std::optional<shareRef> share;
  if (t.run != nullptr) share.emplace(walk_, t.node->shared.get());  // the run's reference
  if (walk_.failures().cancels(startOf(t))) return true;
  try {
    if (t.run == nullptr) return list(t.node, role, next);
    const int dirFd = cache_.reopen(t.node, t.node->shared->fd.get());
    lookAtRun(dirFd, t.node, *t.run, role, next);
  } catch (const std::bad_alloc &) {
    // The task ends where memory ran out, unfinished: the walk fails there.
    walk_.failedAt(t.run != nullptr ? walkPlace{t.node, t.run->first + t.run->lookedAt}
                                    : walkPlace{t.node, listed_});
    try {
      queueChildren(next);  // found before the failure, so still needed
    } catch (const std::bad_alloc &) {
      children_.clear();  // the walk then fails at the first of them
    }
  }
  return true;
}

bool walker::list(dirNode *node, walkRole &role, dirNode *&next) {
  const dirCache::opened dir = cache_.open(node);
  if (dir.fd < 0 && (dir.error == EMFILE || dir.error == ENFILE) && walk_.workersActive() > 0) {
    walk_.notePressure();
    return false;
  }
  listed_ = 0;
  node->runs.reserve(1);
  node->runs.push_back(std::make_unique<entryRun>(0));
  entryRun *direct = node->runs.back().get();
  const openedAs what =
      dir.fd >= 0 && options_.checkDirs ? whatOpened(dir.fd, node) : openedAs::listed;
  if (dir.fd < 0 || what != openedAs::listed) {
    if (what == openedAs::elsewhere) {
      node->elsewhere = true;  // another file system, left out
    } else if (dir.fd >= 0) {
      // Replaced since it was listed: never entered.
      sink_.failed(walkFailure{walkPlace{node->parent, node->ordinal}, node, nullptr, 0, 0,
                               failureKind::changed},
                   *this);
    } else if (options_.carryOn) {
      sink_.failed(walkFailure{walkPlace{node->parent, node->ordinal}, node, nullptr, 0, dir.error,
                               failureKind::open},
                   *this);
    } else if (!dir.denied) {
      // A directory that permission keeps closed is passed over; any other failure ends the
      // walk.
      node->failure = statusOfErrno(dir.error);
      walk_.failedAt(walkPlace{node->parent, node->ordinal});
    }
    direct->done = true;
    node->complete = true;
    return true;
  }
  const int dirFd = dir.fd;
  if (!listing_) listing_.reset(new char[listingSize]);

  std::optional<shareRef> share;  // the lister's reference, once the listing is shared
  entryRun *split = nullptr;      // the run being filled, once the listing is shared
  bool stopped = false;
  for (;;) {
    const ssize_t n =
        retryOnEintr([&] { return ::syscall(SYS_getdents64, dirFd, listing_.get(), listingSize); });
    if (n == 0) break;
    if (n < 0 && options_.carryOn) {
      // What was listed stands, and the walk goes on past the rest.
      sink_.failed(
          walkFailure{walkPlace{node, listed_}, node, nullptr, 0, errno, failureKind::read}, *this);
      break;
    }
    if (n < 0) {
      // What was listed stands; the walk fails where the listing failed.
      const int32_t status = statusOfErrno(errno);
      if (split != nullptr) queueRun(node, std::exchange(split, nullptr));
      makeRoom(node->runs);
      node->runs.push_back(std::make_unique<entryRun>(listed_));
      fail(*node->runs.back(), status, walkPlace{node, listed_});
      node->runs.back()->done = true;
      break;
    }
    if (!share) {
      // One block for the buffer's items: a directory of a few dozen entries, the usual kind,
      // then takes as much as its items, not a chain of blocks that double to well past it.
      const size_t entries = entriesIn(listing_.get(), n);
      if (entries > 0) direct->items.reserve(items_, entries);
    }
    for (ssize_t at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(listing_.get() + at);
      at += d->d_reclen;
      const char *name = d->d_name;
      if (isDotName(name)) continue;
      const size_t length = std::strlen(name);
      const uint64_t ordinal = listed_;
      if (!share) {
        if (tick(role, walkPlace{node, ordinal})) {
          stopped = true;
          break;
        }
        if (sinceTick_ == 0) queueChildren(next);  // at each tick: for other threads early
        ++listed_;
        lookAt(entry{dirFd, node, *direct, name, length, ordinal, d->d_ino}, d->d_type);
        if (direct->failure != scanOk) break;
        continue;
      }
      if (split == nullptr) {
        makeRoom(node->runs);
        node->runs.push_back(std::make_unique<entryRun>(ordinal));
        split = node->runs.back().get();
        split->entries.reserve(entriesPerRun);
      }
      split->entries.push_back(listedEntry{static_cast<uint32_t>(split->names.size()),
                                           static_cast<uint32_t>(length), d->d_type, d->d_ino});
      split->names.insert(split->names.end(), name, name + length + 1);
      ++listed_;
      if (split->entries.size() == entriesPerRun) queueRun(node, std::exchange(split, nullptr));
    }
    if (stopped || direct->failure != scanOk) break;
    queueChildren(next);
    role.duties();
    // A listing longer than one buffer may be long enough to share: the rest goes to runs.
    if (!share && direct->lookedAt >= splitFrom / 2 && walk_.startShare()) {
      try {
        node->shared = std::make_unique<sharedDir>();
      } catch (const std::bad_alloc &) {
        walk_.endShare();
        throw;
      }
      node->shared->fd.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
      if (node->shared->fd.get() >= 0) {
        share.emplace(walk_, node->shared.get());
        direct->done = true;  // every entry after it goes to a run of its own
      } else {
        node->shared.reset();
        walk_.endShare();
      }
    }
    if (walk_.stopped() || walk_.failures().cancels(walkPlace{node, listed_})) {
      stopped = true;
      break;
    }
  }
  if (split != nullptr) queueRun(node, split);
  queueChildren(next);
  if (!share) direct->done = direct->failure != scanOk || !stopped;
  node->complete = !stopped;
  return true;
}

void walker::lookAtRun(int dirFd, dirNode *node, entryRun &run, walkRole &role, dirNode *&next) {
  bool stopped = false;
  run.items.reserve(items_, run.entries.size());
  for (size_t i = 0; i < run.entries.size(); ++i) {
    const listedEntry &e = run.entries[i];
    const uint64_t ordinal = run.first + i;
    if (tick(role, walkPlace{node, ordinal})) {
      stopped = true;
      break;
    }
    if (sinceTick_ == 0) queueChildren(next);
    lookAt(entry{dirFd, node, run, run.names.data() + e.nameOffset, e.nameLength, ordinal, e.ino},
           e.type);
    if (run.failure != scanOk) break;
  }
  run.done = run.failure != scanOk || !stopped;
  decltype(run.entries)().swap(run.entries);
  decltype(run.names)().swap(run.names);
  queueChildren(next);
}

void walker::queueRun(dirNode *node, entryRun *run) {
  node->shared->users.fetch_add(1, std::memory_order_relaxed);  // the run's, until it ends
  try {
    walk_.tasks().push(task{node, run});
  } catch (const std::bad_alloc &) {
    node->shared->users.fetch_sub(1, std::memory_order_relaxed);  // the lister holds one
    throw;
  }
}

void walker::queueChildren(dirNode *&next) {
  if (children_.empty()) return;
  size_t from = 0;
  if (next == nullptr) next = children_[from++];
  walk_.tasks().pushListings(children_.data() + from, children_.size() - from);
  children_.clear();
}

bool walker::tick(walkRole &role, walkPlace at) {
  // Counted across tasks, so that directories of a few entries each are ticked too.
  if (++sinceTick_ < batch_) return false;
  entriesSeen_.store(entriesSeen_.load(std::memory_order_relaxed) + sinceTick_,
                     std::memory_order_relaxed);
  sinceTick_ = 0;
  // Where each call waits (a slow disk, a network file system), fewer entries make a batch, so
  // that the stop flag is still seen every millisecond; where calls are quick, back to the most.
  const int64_t now = nowNs();
  if (now - usageAt_ >= tickSpanNs) {  // for the crew to see how this thread spends its time
    usageAt_ = now;
    const crewUsage u = threadUsageNow();
    cpuNs_.store(u.cpuNs, std::memory_order_relaxed);
    sleeps_.store(u.sleeps, std::memory_order_relaxed);
  }
  const int64_t span = now - batchStart_;
  if (span > tickSpanNs) {
    batch_ = std::max<unsigned>(1, static_cast<unsigned>(batch_ * tickSpanNs / span));
  } else if (span < tickSpanNs / 4 && batch_ < tickEvery) {
    batch_ = std::min(tickEvery, batch_ * 2);
  }
  role.duties();
  batchStart_ = nowNs();
  return walk_.stopped() || walk_.failures().cancels(at);
}

void walker::fail(entryRun &run, int32_t status, walkPlace at) {
  run.failure = status;
  walk_.failedAt(at);
}

const std::string &walker::pathOf(const dirNode *node) {
  if (node == pathNode_) return path_;
  const dirNode *was = std::exchange(pathNode_, nullptr);  // until the path is whole again
  if (node->parent != nullptr && node->parent == was) {
    path_.append(node->name, node->nameLength).push_back('/');
  } else {
    chain_.clear();
    for (const dirNode *d = node; d->parent != nullptr; d = d->parent) chain_.push_back(d);
    path_.clear();
    for (size_t i = chain_.size(); i-- > 0;) {
      path_.append(chain_[i]->name, chain_[i]->nameLength).push_back('/');
    }
  }
  pathNode_ = node;
  return path_;
}
