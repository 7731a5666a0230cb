// The store and its queries, the directory scan that fills it, and the line counter.
// Linux: the walk reads listings with getdents64 and works relative to directory descriptors.
#include "main.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "big_alloc.hpp"
#include "name_index.hpp"
#include "newlines.hpp"

static_assert(sizeof(off_t) == 8, "BUG: build without 64-bit file offsets");

// ---------------------------------------------------------------------------------------------
// The name arena

namespace {
struct arenaChunk {
  char *base;
  size_t length;
};
constexpr size_t arenaChunkSize = size_t{4} << 20;
std::vector<arenaChunk> arenaChunks;
size_t arenaUsed = 0;  // bytes taken from the last chunk
size_t arenaLive = 0;  // allocations not yet released
}  // namespace

// The store. Defined after the arena, so destroyed before it at exit: its names go back to
// the arena while the arena still exists.
std::vector<fileStructure, bigAllocator<fileStructure>> files;
nameIndex fileMap;

char *nameArena::allocate(size_t n) {
  if (arenaChunks.empty() || arenaChunks.back().length - arenaUsed < n) {
    const size_t length = std::max(n, arenaChunkSize);
    arenaChunks.reserve(arenaChunks.size() + 1);
    arenaChunk chunk{bigAllocator<char>().allocate(length), length};
    arenaChunks.push_back(chunk);
    arenaUsed = 0;
  }
  char *p = arenaChunks.back().base + arenaUsed;
  arenaUsed += n;
  ++arenaLive;
  return p;
}

void nameArena::release() noexcept {
  if (arenaLive == 0) {
    std::fputs("BUG: name arena released more than it allocated\n", stderr);
    std::abort();
  }
  if (--arenaLive > 0) return;
  for (const arenaChunk &c : arenaChunks) bigAllocator<char>().deallocate(c.base, c.length);
  arenaChunks.clear();
  arenaUsed = 0;
}

// ---------------------------------------------------------------------------------------------
// Queries

int32_t getFileCount() { return static_cast<int32_t>(files.size()); }

int64_t getTotalBytes() {
  int64_t total = 0;
  for (const fileStructure &f : files) total += f.size;
  return total;
}

int64_t maxFile() {
  if (files.empty()) return -1;
  int64_t largest = files.front().size;
  for (const fileStructure &f : files) largest = std::max(largest, f.size);
  return largest;
}

static bool inRange(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < files.size();
}

const char *getFileName(int32_t index) {
  return inRange(index) ? files[static_cast<size_t>(index)].name.c_str() : nullptr;
}

int64_t getFileSize(int32_t index) {
  return inRange(index) ? files[static_cast<size_t>(index)].size : -1;
}

const fileStructure *getFiles(int32_t *count) {
  if (count != nullptr) *count = getFileCount();
  return files.empty() ? nullptr : files.data();
}

int64_t searchFile(const char *name) {
  if (name == nullptr) return -3;
  const int64_t *size = fileMap.find(name, std::strlen(name));
  return size != nullptr ? *size : -3;
}

void sortFileOnByte() {
  std::sort(files.begin(), files.end(),
            [](const fileStructure &a, const fileStructure &b) { return a.size < b.size; });
}

bool nameLess(const char *a, size_t aLen, const char *b, size_t bLen) {
  const int c = std::memcmp(a, b, std::min(aLen, bLen));
  return c < 0 || (c == 0 && aLen < bLen);
}

void sortFileOnName() {
  std::sort(files.begin(), files.end(), [](const fileStructure &a, const fileStructure &b) {
    return nameLess(a.name.data(), a.name.size(), b.name.data(), b.name.size());
  });
}

// ---------------------------------------------------------------------------------------------
// The scan

namespace {

constexpr int32_t scanOk = 0;
constexpr int32_t scanMissing = -1;
constexpr int32_t scanNotDirectory = -2;
constexpr int32_t scanFsError = -3;
constexpr int32_t scanOtherError = -4;

// Owns one descriptor and closes it on every path out.
class fdOwner {
 public:
  explicit fdOwner(int fd = -1) : fd_(fd) {}
  fdOwner(const fdOwner &) = delete;
  fdOwner &operator=(const fdOwner &) = delete;
  fdOwner(fdOwner &&o) noexcept : fd_(o.release()) {}
  fdOwner &operator=(fdOwner &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~fdOwner() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone even on EINTR
    fd_ = fd;
  }

 private:
  int fd_;
};

// Absence as the standard file-system library reads it: no such entry, or a
// non-directory where the path needs one.
bool isAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// Splits a canonical absolute path into its components.
std::vector<std::string_view> components(const std::string &path) {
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
std::string relativeTo(const std::string &target, const std::string &base) {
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

// One listed entry waiting to be visited; its name lives in walker::names_.
struct pendingEntry {
  size_t nameOffset;
  uint32_t nameLength;
  unsigned char type;  // a DT_* value, or readFailed
};
constexpr unsigned char readFailed = 0xFF;

// One directory on the walk's stack.
struct openDir {
  fdOwner fd;  // -1 while closed to save descriptors; reopened through ".." on the way up
  dev_t dev;   // identity, taken when fd is closed, to check the reopened ".."
  ino_t ino;
  size_t entriesBegin;  // its entries are pending_[entriesBegin, ...)
  size_t namesBegin;
  size_t relLength;  // length of rel_, its own relative path, while inside it
};

// Depth-first pre-order walk with an explicit stack and a bounded number of open descriptors.
class walker {
 public:
  int32_t run(const char *root);

 private:
  static constexpr size_t keepOpen = 16;  // descriptors kept open along the stack

  int32_t enter(fdOwner fd);
  int32_t leave();
  int32_t visit(const pendingEntry &e);
  void reserveOne();
  int32_t record(const char *name, size_t length, int64_t size);
  int32_t recordLink(const char *name, size_t length, int64_t size);
  bool closeOneAncestor();
  int openRetrying(int dirFd, const char *name, int flags);

  std::vector<openDir> stack_;
  std::vector<pendingEntry> pending_;
  std::vector<char> names_;
  std::string rel_;  // relative path of the current directory, "" or ending in "/"
  std::string canonicalRoot_;
  std::unique_ptr<char[]> listing_;
  size_t openCount_ = 0;
};

constexpr size_t listingSize = 64 * 1024;

int walker::openRetrying(int dirFd, const char *name, int flags) {
  for (;;) {
    const int fd = ::openat(dirFd, name, flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if ((errno == EMFILE || errno == ENFILE) && closeOneAncestor()) continue;
    return -1;
  }
}

// Closes the descriptor of the shallowest open directory below the top, noting its identity;
// false if there is none to close.
bool walker::closeOneAncestor() {
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    openDir &d = stack_[i];
    if (d.fd.get() < 0) continue;
    struct stat st;
    if (::fstat(d.fd.get(), &st) != 0) return false;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.fd.reset();
    --openCount_;
    return true;
  }
  return false;
}

// Pushes the directory open on `fd` and reads its whole listing, in the order the system gives it.
int32_t walker::enter(fdOwner fd) {
  const size_t entriesBegin = pending_.size();
  stack_.push_back(openDir{std::move(fd), 0, 0, entriesBegin, names_.size(), rel_.size()});
  ++openCount_;
  if (openCount_ > keepOpen && !closeOneAncestor()) return scanFsError;
  const int dirFd = stack_.back().fd.get();
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, listing_.get(), listingSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Visit what was listed, then fail where the listing failed.
      pending_.push_back(pendingEntry{0, 0, readFailed});
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(listing_.get() + at);
      at += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const size_t len = std::strlen(name);
      pending_.push_back(pendingEntry{names_.size(), static_cast<uint32_t>(len), d->d_type});
      names_.insert(names_.end(), name, name + len + 1);
    }
  }
  // The stack pops from the back, so the first listed entry goes last.
  std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(entriesBegin), pending_.end());
  return scanOk;
}

// Pops the finished top directory, reopening its parent through ".." if that was closed.
int32_t walker::leave() {
  openDir &done = stack_.back();
  if (stack_.size() >= 2) {
    openDir &parent = stack_[stack_.size() - 2];
    if (parent.fd.get() < 0) {
      fdOwner up(openRetrying(done.fd.get(), "..", O_RDONLY | O_DIRECTORY));
      struct stat st;
      if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return scanFsError;
      // The parent was moved while we were below it: its place is no longer ours to walk.
      if (st.st_dev != parent.dev || st.st_ino != parent.ino) return scanFsError;
      parent.fd = std::move(up);
      ++openCount_;
    }
  }
  names_.resize(done.namesBegin);
  stack_.pop_back();
  --openCount_;
  if (!stack_.empty()) rel_.resize(stack_.back().relLength);
  return scanOk;
}

// Makes room for one more record. The array grows fourfold: pages are only touched as records
// arrive, so the spare capacity costs address space, and the copies on growth touch less.
void walker::reserveOne() {
  if (files.size() < files.capacity()) return;
  const size_t most = files.max_size();
  const size_t cap = files.capacity();
  files.reserve(cap == 0 ? 1024 : cap <= most / 4 ? cap * 4 : most);
}

int32_t walker::record(const char *name, size_t length, int64_t size) {
  reserveOne();
  nameString full;
  full.reserve(rel_.size() + length);
  full.append(rel_).append(name, length);
  files.push_back(fileStructure{std::move(full), size});
  return scanOk;
}

// A link to a regular file is named after its target, relative to the canonical root.
int32_t walker::recordLink(const char *name, size_t length, int64_t size) {
  std::string path;
  path.reserve(canonicalRoot_.size() + 1 + rel_.size() + length);
  path.append(canonicalRoot_).append("/").append(rel_).append(name, length);
  std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
  if (!target) return errno == ENOMEM ? scanOtherError : scanFsError;
  const std::string rel = relativeTo(target.get(), canonicalRoot_);
  reserveOne();
  files.push_back(fileStructure{nameString(rel.data(), rel.size()), size});
  return scanOk;
}

int32_t walker::visit(const pendingEntry &e) {
  if (e.type == readFailed) return scanFsError;
  const int dirFd = stack_.back().fd.get();
  const char *name = names_.data() + e.nameOffset;
  unsigned char type = e.type;
  struct stat st;
  if (type == DT_UNKNOWN) {
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return isAbsent(errno) ? scanOk : scanFsError;
    }
    if (S_ISREG(st.st_mode)) return record(name, e.nameLength, st.st_size);
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  }
  switch (type) {
    case DT_REG:
      // The listing said regular file; the size query follows links, as the name does not.
      if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return scanFsError;
      return record(name, e.nameLength, st.st_size);
    case DT_LNK:
      if (::fstatat(dirFd, name, &st, 0) != 0) return isAbsent(errno) ? scanOk : scanFsError;
      return S_ISREG(st.st_mode) ? recordLink(name, e.nameLength, st.st_size) : scanOk;
    case DT_DIR: {
      fdOwner sub(openRetrying(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (sub.get() < 0) return errno == EACCES ? scanOk : scanFsError;
      rel_.append(name, e.nameLength).push_back('/');
      return enter(std::move(sub));
    }
    default:
      return scanOk;  // devices, pipes, sockets
  }
}

int32_t walker::run(const char *root) {
  struct stat st;
  if (::stat(root, &st) != 0) return isAbsent(errno) ? scanMissing : scanFsError;
  if (!S_ISDIR(st.st_mode)) return scanNotDirectory;
  fdOwner rootFd(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return errno == EACCES ? scanOk : scanFsError;
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(root, nullptr), &std::free);
  if (!canonical) return errno == ENOMEM ? scanOtherError : scanFsError;
  canonicalRoot_ = canonical.get();
  listing_.reset(new char[listingSize]);

  int32_t status = enter(std::move(rootFd));
  while (status == scanOk && !stack_.empty()) {
    if (pending_.size() == stack_.back().entriesBegin) {
      status = leave();
      continue;
    }
    const pendingEntry e = pending_.back();
    pending_.pop_back();
    status = visit(e);
  }
  return status;
}

}  // namespace

int32_t populateData(const char *root) {
  files.clear();
  fileMap.clear();
  if (root == nullptr) return scanMissing;
  int32_t status;
  try {
    walker w;
    status = w.run(root);
  } catch (...) {
    status = scanOtherError;  // exhausted memory, in practice
  }
  // The index is built once the records are in, sized for them: the same entries as
  // inserting record by record, at a fraction of the cost.
  try {
    fileMap.assign(files.data(), files.size());
  } catch (...) {
    status = scanOtherError;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// The line counter
//
// Large regular files are counted straight from the page cache through a mapping, which saves
// copying every byte into a buffer. A mapped file that shrinks under us raises SIGBUS on the
// missing pages, so a handler is installed for the duration of the count: a fault inside our
// window jumps back, and counting goes on by read() from the last whole block, exactly as if the
// file had been read. Faults elsewhere are handed to the handler that was there before.

namespace {

constexpr size_t readBlock = size_t{1} << 20;  // measured: 1 MiB beats 64 KiB to 256 KiB
constexpr size_t mapWindow = size_t{2} << 20;  // mapped at a time: memory stays flat
constexpr size_t mapBlock = size_t{1} << 20;   // committed count granularity in a window
constexpr off_t mapFrom = off_t{4} << 20;      // smaller files are cheaper to read

// One buffer, reused by every call: calls never overlap (they hold the interpreter lock), and
// memory stays the same whatever the length of the lines.
alignas(64) char lineBuffer[readBlock];

struct lineTally {
  uint64_t lines = 0;
  char last = '\n';
  uint64_t offset = 0;  // bytes counted so far

  void add(const char *p, size_t n) {
    if (n == 0) return;
    lines += countNewlines(p, n);
    last = p[n - 1];
    offset += n;
  }
};

sigjmp_buf busJump;
const char *volatile busBegin = nullptr;  // the window being counted; null when none
const char *volatile busEnd = nullptr;
struct sigaction busPrevious;

void onBus(int, siginfo_t *info, void *) {
  const char *at = static_cast<const char *>(info->si_addr);
  const char *begin = busBegin;
  if (begin != nullptr && at >= begin && at < busEnd) siglongjmp(busJump, 1);
  // Not our window: restore the previous disposition; the fault recurs and it takes over.
  ::sigaction(SIGBUS, &busPrevious, nullptr);
}

// Counts [tally.offset, size) through mappings; stops early, leaving tally at a block boundary,
// when a mapping fails or the file shrinks. Returns whether it got to `size`.
bool countMapped(int fd, uint64_t size, lineTally &tally) {
  struct sigaction ours {};
  ours.sa_sigaction = onBus;
  ours.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  if (::sigaction(SIGBUS, &ours, &busPrevious) != 0) return false;
  bool complete = true;
  while (tally.offset < size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(mapWindow, size - tally.offset));
    void *map =
        ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(tally.offset));
    if (map == MAP_FAILED) {
      complete = false;
      break;
    }
    ::madvise(map, length, MADV_SEQUENTIAL);
    const char *base = static_cast<const char *>(map);
    // `volatile`: the value must survive the jump back from the handler.
    volatile size_t done = 0;
    busBegin = base;
    busEnd = base + length;
    if (sigsetjmp(busJump, 1) == 0) {
      while (done < length) {
        const size_t n = std::min(mapBlock, length - done);
        tally.add(base + done, n);
        // Each whole block is in memory before the next one can fault.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        done = done + n;
      }
    } else {
      complete = false;  // the file shrank: the block that faulted is not counted
    }
    busBegin = nullptr;
    busEnd = nullptr;
    ::munmap(map, length);
    if (!complete) break;
  }
  ::sigaction(SIGBUS, &busPrevious, nullptr);
  return complete;
}

}  // namespace

intptr_t lineCount(const char *path) {
  if (path == nullptr) return -1;
  int raw;
  do {
    raw = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return -1;
  const fdOwner fd(raw);
  lineTally tally;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= mapFrom) {
    countMapped(fd.get(), static_cast<uint64_t>(st.st_size), tally);
  } else {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // The rest by read(): all of a small file, what a mapping could not give, or what grew.
  for (;;) {
    const ssize_t n = ::pread(fd.get(), lineBuffer, readBlock, static_cast<off_t>(tally.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or an error: count what was read
    tally.add(lineBuffer, static_cast<size_t>(n));
  }
  uint64_t lines = tally.lines + (tally.last != '\n');  // a last line without its newline
  // Only a 32-bit build can meet more lines than its word holds; it reports the most it can.
  return lines > static_cast<uint64_t>(INTPTR_MAX) ? INTPTR_MAX : static_cast<intptr_t>(lines);
}
