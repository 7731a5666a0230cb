// The directory scan: a walk on every CPU the process may use, whose records come out in the
// order of a serial depth-first pre-order walk. Linux: listings come from getdents64 and every
// query is relative to a directory descriptor.
//
// Workers fill one node per directory: its entries in listing order, each a record, a link to
// the node of a subdirectory, or nothing; a failure ends a node where it struck. A directory
// becomes a task when it is listed, and any worker may take it. When the walk ends, one pass
// over the finished tree in pre-order makes the records and stops at the first failure, so the
// store holds exactly what the serial walk would have recorded before it failed.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "big_alloc.hpp"
#include "fd_owner.hpp"
#include "main.hpp"
#include "store.hpp"
#include "cpus.hpp"
#include "task_runner.hpp"

namespace {

constexpr size_t maxSplitting = 4;  // listings shared at once, each on a descriptor of its own

// Absence as the standard file-system library reads it: no such entry, or a
// non-directory where the path needs one.
bool isAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

int32_t statusOfErrno(int err) { return err == ENOMEM ? scanOtherError : scanFsError; }

// Makes room for `more` elements before they are made, so that adding them cannot throw; the
// capacity grows geometrically (reserve(size() + 1) alone would copy the vector every time).
template <class V>
void makeRoom(V &v, size_t more = 1) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Splits a canonical absolute path into its components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    const size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.emplace_back(path.data() + i, end - i);
    i = end + 1;
  }
  return out;
}

// The lexical relative form of canonical path `target` against canonical directory `base`:
// one ".." for each component of base past the common ones, then the rest of target.
std::string relativeTo(std::string_view target, std::string_view base) {
  const std::vector<std::string_view> t = components(target), b = components(base);
  size_t common = 0;
  while (common < t.size() && common < b.size() && t[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += "../";
  for (size_t i = common; i < t.size(); ++i) {
    out.append(t[i]);
    if (i + 1 < t.size()) out.push_back('/');
  }
  return out;
}

struct dirNode;

// One entry of a directory as the walk saw it.
struct walkItem {
  union {
    const char *name;  // a record's name, in the walk's name storage
    dirNode *child;    // a subdirectory's node
  };
  int64_t size;  // >= 0 for a record, else one of the marks below
};
constexpr int64_t itemSkip = -1;  // passed over
constexpr int64_t itemDir = -2;   // a subdirectory

// Memory bump-allocated from blocks that grow as a thread fills them, without huge pages (each
// thread fills its own block; a huge page would leave most of the last one idle). The blocks go
// back together when the writer does, unless the store has taken them.
class blockWriter {
 public:
  blockWriter() = default;
  blockWriter(const blockWriter &) = delete;
  blockWriter &operator=(const blockWriter &) = delete;
  ~blockWriter() {
    for (const nameChunk &c : chunks) bigAllocator<char>().deallocate(c.base, c.length);
  }
  // Returns `n` bytes at a multiple of `align` (a power of two); throws std::bad_alloc.
  char *take(size_t n, size_t align = 1) {
    at_ = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(at_) + align - 1) & ~(align - 1));
    if (at_ > end_ || static_cast<size_t>(end_ - at_) < n) {
      const size_t length = std::max(n, next_);
      next_ = std::min(next_ * 4, size_t{4} << 20);
      makeRoom(chunks);
      char *base = bigAllocator<char>().allocate(length, false);
      chunks.push_back(nameChunk{base, length});
      at_ = base;
      end_ = base + length;
    }
    char *p = at_;
    at_ += n;
    return p;
  }
  std::vector<nameChunk> chunks;

 private:
  char *at_ = nullptr;
  char *end_ = nullptr;
  size_t next_ = 64 * 1024;
};
using walkArena = blockWriter;  // the walk's own bookkeeping, gone when the walk ends

// A run's items: a list of blocks from the walk's arena, each twice the last, up to a limit.
class itemList {
  struct block {
    block *next;
    size_t count;
    size_t capacity;
    walkItem *items;
  };

 public:
  size_t size() const { return size_; }
  void reserve(walkArena &arena, size_t n) {
    if (tail_ == nullptr || tail_->capacity - tail_->count < n) grow(arena, n);
  }
  void push_back(walkArena &arena, const walkItem &item) {
    if (tail_ == nullptr || tail_->count == tail_->capacity) grow(arena, 0);
    tail_->items[tail_->count++] = item;
    ++size_;
  }

  // Reads the items in order.
  class reader {
   public:
    explicit reader(const itemList &list) : block_(list.head_) {}
    // The next item, or null at the end.
    const walkItem *next() {
      while (block_ != nullptr && at_ == block_->count) {
        block_ = block_->next;
        at_ = 0;
      }
      return block_ != nullptr ? &block_->items[at_++] : nullptr;
    }

   private:
    const block *block_;
    size_t at_ = 0;
  };

 private:
  void grow(walkArena &arena, size_t atLeast) {
    const size_t last = tail_ != nullptr ? tail_->capacity : 4;
    const size_t capacity = std::max(atLeast, std::min(last * 2, size_t{1024}));
    auto *b = reinterpret_cast<block *>(arena.take(sizeof(block), alignof(block)));
    b->next = nullptr;
    b->count = 0;
    b->capacity = capacity;
    b->items = reinterpret_cast<walkItem *>(
        arena.take(capacity * sizeof(walkItem), alignof(walkItem)));
    (tail_ != nullptr ? tail_->next : head_) = b;
    tail_ = b;
  }
  block *head_ = nullptr;
  block *tail_ = nullptr;
  size_t size_ = 0;
};

// A listed entry waiting for its stat; its name is in the chunk's names.
struct listedEntry {
  uint32_t nameOffset;
  uint32_t nameLength;
  unsigned char type;
};

// A run of a directory's entries, in listing order. The lister fills the first run itself;
// the entries of a large listing are split into runs that any worker may take.
struct entryRun {
  std::vector<listedEntry> entries;  // for a split run, what is still to be looked at
  std::vector<char> names;
  itemList items;
  int32_t failure = scanOk;  // the failure that ended the run, after its items
  bool done = false;         // every entry was looked at, or the run failed
};

// A descriptor shared by the runs of one split listing; the last to finish closes it.
struct sharedDir {
  fdOwner fd;
  std::atomic<size_t> users{1};
};

struct dirNode {
  dirNode *parent;
  std::string rel;  // its path below the root: "" for the root, else ending in "/"
  std::vector<std::unique_ptr<entryRun>> runs;
  std::unique_ptr<sharedDir> shared;
  int32_t failure = scanOk;  // a failure to open it
  bool complete = false;     // it was opened (or passed over) and all its runs exist
};

// A unit of work: list a directory (run == null), or look at a run of its entries.
struct task {
  dirNode *node;
  entryRun *run;
};

constexpr size_t listingSize = 64 * 1024;  // getdents64 buffer
constexpr size_t runLength = 1024;         // entries per split run
constexpr size_t splitFrom = 2048;         // listings at least this long are split
constexpr int64_t spawnAfterNs = 1000 * 1000;  // a walk shorter than this starts no thread
constexpr unsigned checkEvery = 64;            // entries between looks at the clock or `stop`
constexpr size_t trimFrom = 64 * 1024;         // records from which a scan returns its heap

class walk;

// One thread's share of the walk: its descriptors, its name storage and the nodes it made.
class worker {
 public:
  worker(walk &w, size_t keepOpen) : walk_(w), keepOpen_(keepOpen) {}
  void loop(bool caller);
  int32_t openRoot(fdOwner &out);
  void keep(dirNode *node, fdOwner fd);

  blockWriter names;  // the records' names, for the store
  std::vector<std::unique_ptr<dirNode>> nodes;
  size_t records = 0;

 private:
  struct cached {
    dirNode *node;
    int fd;
    uint64_t used;
  };

  bool runTask(const task &t, bool caller);
  bool list(dirNode *node, bool caller);
  void lookAt(int dirFd, dirNode *node, entryRun &run, const char *name, size_t length,
              unsigned char type, std::vector<dirNode *> &children);
  void finishRun(int dirFd, dirNode *node, entryRun &run, bool caller);
  void lookAtType(int dirFd, dirNode *node, entryRun &run, const char *name, size_t length,
                  unsigned char type, std::vector<dirNode *> &children);
  void recordFile(dirNode *node, entryRun &run, const char *name, size_t length, int64_t size);
  int32_t recordLink(dirNode *node, entryRun &run, const char *name, size_t length,
                     int64_t size);
  int32_t openNode(dirNode *node, fdOwner &out);
  int openBelow(int baseFd, dirNode *base, std::string_view path, bool &atLast);
  int openOne(int dirFd, const char *name, dirNode *pinned);
  int cachedFd(const dirNode *node);
  int takeCached(const dirNode *node);
  bool evictOne(const dirNode *pinned);
  void dropCache();
  bool tick(bool caller, unsigned &counter);
  void pushChildren(std::vector<dirNode *> &children);
  dirNode *newNode(dirNode *parent, const char *name, size_t length);

  walk &walk_;
  size_t keepOpen_;
  walkArena items_;
  std::vector<cached> cache_;
  uint64_t clock_ = 0;
  std::unique_ptr<char[]> listing_;
};

// The shared state of one scan.
class walk {
 public:
  ~walk() {
    stop.store(true, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
    threads_.join();
  }
  int32_t run(const char *root, const interruptCheck &interrupt);
  bool interrupted = false;  // the interruptCheck asked to stop

  // The work stack: the most recently listed directory's first subdirectory on top.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<task> stack;
  size_t outstanding = 0;  // tasks pushed and not yet finished
  std::atomic<bool> stop{false};
  std::atomic<size_t> spawnedActive{0};  // started workers still taking tasks
  std::atomic<bool> pressure{false};      // descriptors ran out: started workers retire
  std::atomic<size_t> splitting{0};  // listings split and not yet finished
  bool mayGoWide = false;  // other threads may come: split large listings

  const char *rootPath = nullptr;
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  dirNode *rootNode = nullptr;

  // The canonical root, made when the first link needs it.
  int32_t canonicalRoot(std::string &out);

  // The calling thread's duties: start the workers once the walk proves long, and poll.
  void callerTick();

 private:
  int32_t flatten(std::vector<std::unique_ptr<worker>> &workers, int32_t interrupted);
  void spawn();

  std::mutex canonicalMu_;
  bool canonicalDone_ = false;
  int32_t canonicalStatus_ = scanOk;
  std::string canonical_;

  const interruptCheck *interrupt_ = nullptr;
  int64_t start_ = 0;
  int64_t nextPoll_ = 0;
  bool spawned_ = false;
  unsigned wanted_ = 1;
  std::vector<std::unique_ptr<worker>> workers_;
  workerThreads threads_;
};

// ---------------------------------------------------------------------------------------------
// Descriptors: each worker keeps a few directories open, the least recently used closed first.

int worker::cachedFd(const dirNode *node) {
  for (cached &c : cache_) {
    if (c.node == node) {
      c.used = ++clock_;
      return c.fd;
    }
  }
  return -1;
}

int worker::takeCached(const dirNode *node) {
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].node != node) continue;
    const int fd = cache_[i].fd;
    cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
    return fd;
  }
  return -1;
}

void worker::keep(dirNode *node, fdOwner fd) {
  while (cache_.size() >= keepOpen_ && evictOne(nullptr)) {
  }
  cache_.push_back(cached{node, fd.release(), ++clock_});
}

bool worker::evictOne(const dirNode *pinned) {
  size_t victim = cache_.size();
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].node == pinned) continue;
    if (victim == cache_.size() || cache_[i].used < cache_[victim].used) victim = i;
  }
  if (victim == cache_.size()) return false;
  fdOwner(cache_[victim].fd).reset();
  cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(victim));
  return true;
}

void worker::dropCache() {
  for (cached &c : cache_) fdOwner(c.fd).reset();
  cache_.clear();
}

// Opens directory `name` below `dirFd` without following a link; when descriptors run out,
// closes cached ones (never `pinned`, which dirFd may be) and tries again.
int worker::openOne(int dirFd, const char *name, dirNode *pinned) {
  for (;;) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if ((errno == EMFILE || errno == ENFILE) && evictOne(pinned)) continue;
    return -1;
  }
}

// Opens `path` (components joined by "/") below `base`, open on `baseFd`, one component at a
// time and following no link, as the serial walk would have reached it.
int worker::openBelow(int baseFd, dirNode *base, std::string_view path, bool &atLast) {
  fdOwner at;  // the component reached so far; none while still at base
  for (size_t i = 0; i < path.size();) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    atLast = end == path.size();
    const std::string component(path.substr(i, end - i));
    // The base is only needed for the first step; after that it may be closed for room.
    const int from = at.get() >= 0 ? at.get() : baseFd;
    const int fd = openOne(from, component.c_str(), at.get() >= 0 ? nullptr : base);
    if (fd < 0) {
      const int err = errno;
      at.reset();
      errno = err;
      return -1;
    }
    at.reset(fd);
    i = end + 1;
  }
  return at.release();
}

// The root again, by the path it was given, checked to be the same directory.
int32_t worker::openRoot(fdOwner &out) {
  for (;;) {
    const int fd = ::open(walk_.rootPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      out.reset(fd);
      break;
    }
    if (errno == EINTR) continue;
    if ((errno == EMFILE || errno == ENFILE) && evictOne(nullptr)) continue;
    return errno == EACCES ? scanOk : statusOfErrno(errno);
  }
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return scanFsError;
  // The root was moved while we were below it: its place is no longer ours to walk.
  if (st.st_dev != walk_.rootDev || st.st_ino != walk_.rootIno) return scanFsError;
  return scanOk;
}

// Opens the directory of `node`, from the nearest ancestor this worker has open. Returns a
// status; a directory that permission keeps closed leaves `out` closed with scanOk.
int32_t worker::openNode(dirNode *node, fdOwner &out) {
  if (node == walk_.rootNode) {
    const int fd = takeCached(node);  // the caller keeps it from the scan's first look
    if (fd >= 0) {
      out.reset(fd);
      return scanOk;
    }
    return openRoot(out);
  }
  dirNode *base = node->parent;
  int baseFd = cachedFd(base);
  while (baseFd < 0 && base != walk_.rootNode) {
    base = base->parent;
    baseFd = cachedFd(base);
  }
  if (baseFd < 0) {
    fdOwner root;
    const int32_t status = openRoot(root);
    if (status != scanOk) return status;
    if (root.get() < 0) return scanFsError;  // the root's permission changed under us
    baseFd = root.get();
    keep(base, std::move(root));
  }
  // The path below the base, without its final "/".
  std::string_view path(node->rel);
  path = path.substr(base->rel.size(), path.size() - base->rel.size() - 1);
  bool atLast = false;
  const int fd = openBelow(baseFd, base, path, atLast);
  if (fd < 0) {
    // Only the directory itself can be one that permission keeps closed: the others on the
    // way were listed, so they were open to us.
    if (errno == EACCES && atLast) return scanOk;
    return statusOfErrno(errno);
  }
  out.reset(fd);
  return scanOk;
}

// ---------------------------------------------------------------------------------------------
// Listing and looking at entries

dirNode *worker::newNode(dirNode *parent, const char *name, size_t length) {
  makeRoom(nodes);
  auto node = std::make_unique<dirNode>();
  node->parent = parent;
  node->rel.reserve(parent->rel.size() + length + 1);
  node->rel.append(parent->rel).append(name, length).push_back('/');
  nodes.push_back(std::move(node));
  return nodes.back().get();
}

// A link to a regular file is named after its target, relative to the canonical root.
int32_t worker::recordLink(dirNode *node, entryRun &run, const char *name, size_t length,
                           int64_t size) {
  std::string root;
  const int32_t status = walk_.canonicalRoot(root);
  if (status != scanOk) return status;
  std::string path;
  path.reserve(root.size() + 1 + node->rel.size() + length);
  path.append(root).append("/").append(node->rel).append(name, length);
  std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
  if (!target) return statusOfErrno(errno);
  const std::string rel = relativeTo(target.get(), root);
  char *stored = names.take(rel.size() + 1);
  std::memcpy(stored, rel.data(), rel.size() + 1);
  run.items.push_back(items_, walkItem{{stored}, size});
  ++records;
  return scanOk;
}

// A file reached through real directories is named by its path below the root.
void worker::recordFile(dirNode *node, entryRun &run, const char *name, size_t length,
                        int64_t size) {
  char *stored = names.take(node->rel.size() + length + 1);
  std::memcpy(stored, node->rel.data(), node->rel.size());
  std::memcpy(stored + node->rel.size(), name, length + 1);
  run.items.push_back(items_, walkItem{{stored}, size});
  ++records;
}

// Looks at one entry of `node` and appends its item to `run`, or sets the run's failure.
void worker::lookAt(int dirFd, dirNode *node, entryRun &run, const char *name, size_t length,
                    unsigned char type, std::vector<dirNode *> &children) {
  if (type != DT_UNKNOWN && type != DT_REG) {
    lookAtType(dirFd, node, run, name, length, type, children);
    return;
  }
  // No type, or listed as a regular file: what the entry is now decides. A listed file may
  // have been swapped for a link or a directory since, or be masked by a mount (of /dev/null,
  // say), and is then taken for what it is.
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (type == DT_UNKNOWN && isAbsent(errno)) {
      run.items.push_back(items_, walkItem{{nullptr}, itemSkip});
    } else {
      run.failure = statusOfErrno(errno);  // a file removed while we looked ends the walk
    }
    return;
  }
  if (S_ISREG(st.st_mode)) {
    recordFile(node, run, name, length, st.st_size);
    return;
  }
  type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  lookAtType(dirFd, node, run, name, length, type, children);
}

// Looks at an entry whose type is known and not a regular file.
void worker::lookAtType(int dirFd, dirNode *node, entryRun &run, const char *name,
                        size_t length, unsigned char type, std::vector<dirNode *> &children) {
  struct stat st;
  switch (type) {
    case DT_LNK:
      if (::fstatat(dirFd, name, &st, 0) != 0) {
        if (isAbsent(errno)) {
          run.items.push_back(items_, walkItem{{nullptr}, itemSkip});
        } else {
          run.failure = statusOfErrno(errno);
        }
        return;
      }
      if (S_ISREG(st.st_mode)) {
        const int32_t status = recordLink(node, run, name, length, st.st_size);
        if (status != scanOk) run.failure = status;
      } else {
        run.items.push_back(items_, walkItem{{nullptr}, itemSkip});
      }
      return;
    case DT_DIR: {
      makeRoom(children);
      dirNode *child = newNode(node, name, length);
      walkItem item{{nullptr}, itemDir};
      item.child = child;
      run.items.push_back(items_, item);
      children.push_back(child);
      return;
    }
    default:
      run.items.push_back(items_, walkItem{{nullptr}, itemSkip});  // devices, pipes, sockets
      return;
  }
}

// Queues the new subdirectories so that the first listed is taken first.
void worker::pushChildren(std::vector<dirNode *> &children) {
  if (children.empty()) return;
  {
    std::lock_guard<std::mutex> lock(walk_.mu);
    makeRoom(walk_.stack, children.size());
    for (size_t i = children.size(); i-- > 0;) walk_.stack.push_back(task{children[i], nullptr});
    walk_.outstanding += children.size();
  }
  if (children.size() > 1) {
    walk_.cv.notify_all();
  } else {
    walk_.cv.notify_one();
  }
  children.clear();
}

// Counts entries looked at; every so often the caller does its duties and everyone checks
// whether to stop. Returns true to stop.
bool worker::tick(bool caller, unsigned &counter) {
  if (++counter < checkEvery) return false;
  counter = 0;
  if (caller) walk_.callerTick();
  return walk_.stop.load(std::memory_order_relaxed);
}

// Looks at the entries of a split run, on the listing's shared descriptor.
void worker::finishRun(int dirFd, dirNode *node, entryRun &run, bool caller) {
  std::vector<dirNode *> children;
  unsigned counter = 0;
  run.items.reserve(items_, run.entries.size());
  for (const listedEntry &e : run.entries) {
    if (tick(caller, counter)) break;
    lookAt(dirFd, node, run, run.names.data() + e.nameOffset, e.nameLength, e.type, children);
    if (run.failure != scanOk) break;
  }
  run.done = run.failure != scanOk || run.items.size() == run.entries.size();
  decltype(run.entries)().swap(run.entries);
  decltype(run.names)().swap(run.names);
  pushChildren(children);
}

// Lists `node`'s directory in the order the system gives it, looking at each entry at once;
// from a listing long enough to share, later entries go to runs that any worker may take.
// Returns false, with the node untouched, when no descriptor was to be had while other
// workers hold some: the task is then tried again once they have let theirs go.
bool worker::list(dirNode *node, bool caller) {
  fdOwner fd;
  const int32_t opened = openNode(node, fd);
  if (opened != scanOk && (errno == EMFILE || errno == ENFILE) &&
      (!caller || walk_.spawnedActive.load() > 0)) {
    walk_.pressure.store(true);
    return false;
  }
  node->runs.reserve(1);
  node->runs.push_back(std::make_unique<entryRun>());
  entryRun *direct = node->runs.back().get();
  if (opened != scanOk || fd.get() < 0) {
    node->failure = opened;
    node->complete = true;
    direct->done = true;
    return true;
  }
  const int dirFd = fd.get();
  keep(node, std::move(fd));  // for its subdirectories, if this worker takes them
  if (!listing_) listing_.reset(new char[listingSize]);

  std::vector<dirNode *> children;
  unsigned counter = 0;
  entryRun *split = nullptr;  // the run being filled, once the listing is split
  sharedDir *shared = nullptr;
  bool stopped = false;
  const auto queueSplit = [&]() {
    shared->users.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(walk_.mu);
      walk_.stack.push_back(task{node, split});
      ++walk_.outstanding;
    }
    walk_.cv.notify_one();
    split = nullptr;
  };
  for (;;) {
    const ssize_t n = ::syscall(SYS_getdents64, dirFd, listing_.get(), listingSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was listed stands; the walk fails where the listing failed.
      if (split != nullptr) queueSplit();
      node->runs.push_back(std::make_unique<entryRun>());
      node->runs.back()->failure = statusOfErrno(errno);
      node->runs.back()->done = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(listing_.get() + at);
      at += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const size_t len = std::strlen(name);
      if (shared == nullptr) {
        if (tick(caller, counter)) {
          stopped = true;
          break;
        }
        lookAt(dirFd, node, *direct, name, len, d->d_type, children);
        if (direct->failure != scanOk) break;
        continue;
      }
      if (split == nullptr) {
        makeRoom(node->runs);
        node->runs.push_back(std::make_unique<entryRun>());
        split = node->runs.back().get();
        split->entries.reserve(runLength);
      }
      split->entries.push_back(listedEntry{static_cast<uint32_t>(split->names.size()),
                                           static_cast<uint32_t>(len), d->d_type});
      split->names.insert(split->names.end(), name, name + len + 1);
      if (split->entries.size() == runLength) queueSplit();
    }
    if (stopped || direct->failure != scanOk) break;
    pushChildren(children);
    if (caller) walk_.callerTick();
    // A listing longer than one buffer may be long enough to share: the rest goes to runs.
    if (shared == nullptr && walk_.mayGoWide && direct->items.size() >= splitFrom / 2 &&
        walk_.splitting.load(std::memory_order_relaxed) < maxSplitting) {
      const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        node->shared = std::make_unique<sharedDir>();
        node->shared->fd.reset(copy);
        shared = node->shared.get();
        walk_.splitting.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (walk_.stop.load(std::memory_order_relaxed)) {
      stopped = true;
      break;
    }
  }
  if (split != nullptr) queueSplit();
  pushChildren(children);
  direct->done = direct->failure != scanOk || !stopped;
  node->complete = !stopped;
  if (shared != nullptr && shared->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    shared->fd.reset();
    walk_.splitting.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

// Returns false when the task must be tried again later.
bool worker::runTask(const task &t, bool caller) {
  try {
    if (t.run == nullptr) return list(t.node, caller);
    sharedDir *shared = t.node->shared.get();
    // Stats through a descriptor shared by every thread contend on its open file's count:
    // each worker opens the directory for itself, and falls back to the shared one.
    int dirFd = cachedFd(t.node);
    if (dirFd < 0) {
      fdOwner own(::openat(shared->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dirFd = own.get() >= 0 ? own.get() : shared->fd.get();
      if (own.get() >= 0) keep(t.node, std::move(own));
    }
    finishRun(dirFd, t.node, *t.run, caller);
    if (shared->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      shared->fd.reset();
      walk_.splitting.fetch_sub(1, std::memory_order_relaxed);
    }
  } catch (...) {  // exhausted memory, in practice
    // The task ends where memory ran out, and everything it had not reached is lost; the walk
    // then stops at the first run it left unfinished.
    if (t.run != nullptr) {
      t.run->failure = scanOtherError;
      t.run->done = true;
      sharedDir *shared = t.node->shared.get();
      if (shared->users.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->fd.reset();
    } else if (t.node->runs.empty()) {
      t.node->failure = scanOtherError;
      t.node->complete = true;
    } else {
      t.node->runs[0]->failure = scanOtherError;
      t.node->runs[0]->done = true;
      t.node->complete = true;
    }
  }
  return true;
}

// Takes tasks until none are left or the walk stops. The calling thread waits in short steps,
// to do its duties; the others sleep until there is work.
void worker::loop(bool caller) {
  std::unique_lock<std::mutex> lock(walk_.mu);
  for (;;) {
    if (walk_.stop.load(std::memory_order_relaxed) || walk_.outstanding == 0) break;
    if (!caller && walk_.pressure.load()) break;
    if (walk_.stack.empty()) {
      lock.unlock();
      dropCache();  // an idle worker holds no descriptor that a busy one may need
      lock.lock();
      if (caller) {
        walk_.cv.wait_for(lock, std::chrono::milliseconds(5));
        lock.unlock();
        walk_.callerTick();
        lock.lock();
      } else {
        walk_.cv.wait(lock, [&] {
          return !walk_.stack.empty() || walk_.outstanding == 0 ||
                 walk_.stop.load(std::memory_order_relaxed);
        });
      }
      continue;
    }
    const task t = walk_.stack.back();
    walk_.stack.pop_back();
    lock.unlock();
    if (!runTask(t, caller)) {
      // Out of descriptors: the task goes back, and the started workers retire, so that the
      // calling thread can finish the walk alone with every descriptor there is.
      dropCache();
      lock.lock();
      walk_.stack.push_back(t);
      walk_.cv.notify_all();
      if (!caller) break;
      walk_.cv.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    lock.lock();
    if (--walk_.outstanding == 0) walk_.cv.notify_all();
  }
  lock.unlock();
  dropCache();
  if (!caller) {
    walk_.spawnedActive.fetch_sub(1);
    std::lock_guard<std::mutex> done(walk_.mu);
    walk_.cv.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// The walk

int32_t walk::canonicalRoot(std::string &out) {
  std::lock_guard<std::mutex> lock(canonicalMu_);
  if (!canonicalDone_) {
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(rootPath, nullptr), &std::free);
    canonicalStatus_ = canonical ? scanOk : statusOfErrno(errno);
    if (canonical) canonical_ = canonical.get();
    canonicalDone_ = true;
  }
  out = canonical_;
  return canonicalStatus_;
}

// Descriptors this process can still open.
size_t freeDescriptors() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  size_t open = 0;
  fdOwner dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(buffer + at);
      at += d->d_reclen;
      if (d->d_name[0] != '.') ++open;
    }
  }
  return rl.rlim_cur > open ? static_cast<size_t>(rl.rlim_cur) - open : 0;
}

// Descriptors a spawned worker keeps open, and those left to the rest of the process.
constexpr size_t workerKeepsOpen = 4;
constexpr size_t callerKeepsOpen = 16;
constexpr size_t sparedDescriptors = 32;

void walk::spawn() {
  spawned_ = true;
  if (wanted_ <= 1) return;
  // Each worker needs a few descriptors; under pressure, fewer workers.
  const size_t spare = freeDescriptors();
  size_t count = wanted_ - 1;
  if (spare < sparedDescriptors + workerKeepsOpen) return;
  count = std::min(count, (spare - sparedDescriptors) / (workerKeepsOpen + 2));
  for (size_t i = 0; i < count; ++i) {
    try {
      workers_.push_back(
          std::make_unique<worker>(*this, workerKeepsOpen));
    } catch (const std::bad_alloc &) {
      break;
    }
    worker *w = workers_.back().get();
    spawnedActive.fetch_add(1);
    if (!threads_.start([w] { w->loop(false); })) {
      spawnedActive.fetch_sub(1);
      workers_.pop_back();
      break;  // the walk goes on with the threads it has
    }
  }
}

void walk::callerTick() {
  const int64_t now = nowNs();
  if (!spawned_ && now - start_ >= spawnAfterNs) {
    bool work;
    {
      std::lock_guard<std::mutex> lock(mu);
      work = !stack.empty();
    }
    if (work) spawn();
  }
  if (now >= nextPoll_) {
    nextPoll_ = now + pollIntervalNs;
    if ((*interrupt_)()) {
      interrupted = true;
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
  }
}

// Makes the records of the finished tree in pre-order, up to the first failure or the first
// place the walk did not reach.
int32_t walk::flatten(std::vector<std::unique_ptr<worker>> &workers, int32_t interrupted) {
  size_t total = 0;
  for (const auto &w : workers) total += w->records;
  files.reserve(total);
  struct frame {
    dirNode *node;
    size_t run;
    itemList::reader items;
  };
  const auto enter = [](dirNode *node) {
    return frame{node, 0, itemList::reader(node->runs.empty() ? itemList() : node->runs[0]->items)};
  };
  std::vector<frame> path;
  path.push_back(enter(rootNode));
  while (!path.empty()) {
    frame &f = path.back();
    dirNode *node = f.node;
    if (node->failure != scanOk) return node->failure;
    if (f.run == node->runs.size()) {
      if (!node->complete) return interrupted;
      path.pop_back();
      continue;
    }
    entryRun &run = *node->runs[f.run];
    const walkItem *item = f.items.next();
    if (item == nullptr) {
      if (run.failure != scanOk) return run.failure;
      if (!run.done) return interrupted;
      if (++f.run < node->runs.size()) f.items = itemList::reader(node->runs[f.run]->items);
      continue;
    }
    if (item->size >= 0) {
      files.push_back(fileStructure{item->name, item->size});
    } else if (item->size == itemDir) {
      path.push_back(enter(item->child));  // invalidates f
    }
  }
  return scanOk;
}

int32_t walk::run(const char *root, const interruptCheck &interrupt) {
  interrupt_ = &interrupt;
  rootPath = root;
  struct stat st;
  if (::stat(root, &st) != 0) return isAbsent(errno) ? scanMissing : scanFsError;
  if (!S_ISDIR(st.st_mode)) return scanNotDirectory;

  workers_.push_back(std::make_unique<worker>(*this, callerKeepsOpen));
  worker &caller = *workers_.front();
  fdOwner rootFd(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return errno == EACCES ? scanOk : statusOfErrno(errno);
  if (::fstat(rootFd.get(), &st) != 0) return scanFsError;
  rootDev = st.st_dev;
  rootIno = st.st_ino;

  auto node = std::make_unique<dirNode>();
  node->parent = nullptr;
  rootNode = node.get();
  caller.nodes.push_back(std::move(node));
  caller.keep(rootNode, std::move(rootFd));
  stack.push_back(task{rootNode, nullptr});
  outstanding = 1;

  wanted_ = std::min(usableCpus(), maxWorkers);
  mayGoWide = wanted_ > 1;
  start_ = nowNs();
  nextPoll_ = start_ + pollIntervalNs;

  caller.loop(true);
  // Every thread has finished or given up; nothing else touches the tree now.
  stop.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  threads_.join();

  int32_t status = scanOk;
  try {
    // A place the walk did not reach: it was stopped, or a task failed before it could queue
    // what it had found.
    status = flatten(workers_, interrupted ? scanInterrupted : scanOtherError);
    for (auto &w : workers_) adoptNames(w->names.chunks);
    // A handler that raised as the walk ended is still the caller's to hear of.
    if (interrupted) status = scanInterrupted;
  } catch (const std::bad_alloc &) {
    files.clear();  // their names may not all be the store's
    status = scanOtherError;
  }
  return status;
}

}  // namespace

int32_t populateData(const char *root, const interruptCheck &interrupt) {
  clearStore();
  if (root == nullptr) return scanMissing;
  int32_t status;
  try {
    walk w;
    status = w.run(root, interrupt);
  } catch (...) {
    status = scanOtherError;  // exhausted memory, in practice
  }
  // The walk's tree is gone, freed into heaps that keep what they had: a large walk gives it
  // back, before the index is built and whenever the store shrinks after one.
  static size_t largest = 0;
  largest = std::max(largest, files.size());
  if (largest >= trimFrom) {
    ::malloc_trim(0);
    largest = files.size();
  }
  // The index is built once the records are in, sized for them: the same entries as
  // inserting record by record, at a fraction of the cost.
  try {
    // Not interruptible: a store whose index is half made would answer wrongly.
    const interruptCheck never;
    const unsigned threads = std::min(usableCpus(), maxWorkers);
    taskRunner runner(threads, never);
    fileMap.assign(files.data(), files.size(), threads > 1 ? &runner : nullptr);
  } catch (...) {
    if (status == scanOk) status = scanOtherError;
  }
  return status;
}

int32_t populateData(const char *root) { return populateData(root, interruptCheck{}); }
