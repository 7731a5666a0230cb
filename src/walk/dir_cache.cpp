// A thread's open directories and the opens that reach them.
#include "walk/dir_cache.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/eintr.hpp"
#include "sys/fd_owner.hpp"
#include "sys/make_room.hpp"

namespace {

// openat2 (Linux 5.6): a whole path below a directory in one call, following no link.
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
struct openHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t resolveNoMagicLinks = 0x02;
constexpr uint64_t resolveNoSymlinks = 0x04;
constexpr uint64_t resolveBeneath = 0x08;
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> noOpenat2{false};  // openat2 is Linux 5.6 and later

// openat2 of `path` below `baseFd`, never leaving it and following no link; -1 with errno, ENOSYS
// where the system cannot.
int openBelow(int baseFd, const char *path) {
  if (noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  const openHow how{dirFlags, 0, resolveNoSymlinks | resolveNoMagicLinks | resolveBeneath};
  const long fd =
      retryOnEintr([&] { return ::syscall(SYS_openat2, baseFd, path, &how, sizeof how); });
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {  // EPERM: a seccomp filter that knows it not
    noOpenat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

// The directory at `path` (components joined by "/") below `baseFd`, reached one component at a
// time where openat2 is missing, following no link and never "..": -1 with errno.
int openByComponents(int baseFd, const char *path) {
  fdOwner at;
  int from = baseFd;
  const char *p = path;
  for (;;) {
    while (*p == '/') ++p;
    const char *end = std::strchr(p, '/');
    const std::string part(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
    if (part.empty() || part == "." || part == "..") {
      errno = EXDEV;  // as openat2 says of a path that would leave its base
      return -1;
    }
    const int fd = retryOnEintr([&] { return ::openat(from, part.c_str(), dirFlags); });
    if (fd < 0) return -1;
    at.reset(fd);
    from = fd;
    if (end == nullptr || end[1] == 0) return at.release();
    p = end + 1;
  }
}

}  // namespace

int dirCache::find(const dirNode *node) {
  if (node == root_) return rootFd_;
  for (entry &e : entries_) {
    if (e.node == node) {
      e.used = ++clock_;
      return e.fd;
    }
  }
  return -1;
}

bool dirCache::evictOne(int except) {
  size_t victim = entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].fd == except) continue;
    if (victim == entries_.size() || entries_[i].used < entries_[victim].used) victim = i;
  }
  if (victim == entries_.size()) return false;
  fdOwner(entries_[victim].fd).reset();
  entries_[victim] = entries_.back();
  entries_.pop_back();
  return true;
}

void dirCache::closeAll() {
  for (const entry &e : entries_) fdOwner(e.fd).reset();
  entries_.clear();
}

int dirCache::openKept(int dirFd, const dirNode *node, int &error) {
  while (entries_.size() >= keepOpen_ && evictOne(dirFd)) {
  }
  makeRoom(entries_);  // before the open, so that a descriptor is never left without an owner
  for (;;) {
    // A directory a frontier names is a whole path: opened beneath the root, by no link.
    int fd;
    if (!node->start) {
      fd = retryOnEintr([&] { return ::openat(dirFd, node->name, dirFlags); });
    } else {
      fd = openBelow(dirFd, node->name);
      if (fd < 0 && errno == ENOSYS) fd = openByComponents(dirFd, node->name);
    }
    if (fd >= 0) {
      entries_.push_back(entry{node, fd, ++clock_});
      return fd;
    }
    if ((errno == EMFILE || errno == ENFILE) && evictOne(dirFd)) continue;
    error = errno;
    return -1;
  }
}

dirCache::opened dirCache::open(const dirNode *node) {
  int fd = find(node);
  if (fd >= 0) return opened{fd, 0, false};
  // Up to the nearest directory held open; the root always is.
  way_.clear();
  const dirNode *base = node;
  do {
    way_.push_back(base);
    base = base->parent;
  } while ((fd = find(base)) < 0);
  // More than one step: the whole way in one call, where the system has it.
  if (way_.size() > 1) {
    const opened inOne = openWay(fd, node);
    if (inOne.fd >= 0 || inOne.error != ENOSYS) return inOne;
  }
  for (size_t i = way_.size(); i-- > 0;) {
    int error = 0;
    fd = openKept(fd, way_[i], error);
    if (fd < 0 && (error == EMFILE || error == ENFILE)) {
      // Every descriptor of ours is gone: from the root, in one call.
      closeAll();
      way_.clear();
      for (const dirNode *d = node; d != root_; d = d->parent) way_.push_back(d);
      const opened inOne = openWay(rootFd_, node);
      return inOne.error == ENOSYS ? opened{-1, EMFILE, false} : inOne;
    }
    if (fd < 0) {
      // Only the directory itself can be one that permission keeps closed: the others on the
      // way were listed, so they were open to us.
      return opened{-1, error, error == EACCES && i == 0};
    }
  }
  return opened{fd, 0, false};
}

int dirCache::reopen(const dirNode *node, int sharedFd) {
  const int held = find(node);
  if (held >= 0) return held;
  while (entries_.size() >= keepOpen_ && evictOne(-1)) {
  }
  makeRoom(entries_);
  const int fd = ::openat(sharedFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sharedFd;
  entries_.push_back(entry{node, fd, ++clock_});
  return fd;
}

dirCache::opened dirCache::openWay(int baseFd, const dirNode *node) {
  if (noOpenat2.load(std::memory_order_relaxed)) return opened{-1, ENOSYS, false};
  std::string path;
  for (size_t i = way_.size(); i-- > 0;) {
    path.append(way_[i]->name, way_[i]->nameLength);
    if (i > 0) path.push_back('/');
  }
  while (entries_.size() >= keepOpen_ && evictOne(baseFd)) {
  }
  makeRoom(entries_);  // before the open, so that a descriptor is never left without an owner
  for (;;) {
    const int fd = openBelow(baseFd, path.c_str());
    if (fd >= 0) {
      entries_.push_back(entry{node, fd, ++clock_});
      return opened{fd, 0, false};
    }
    if ((errno == EMFILE || errno == ENFILE) && evictOne(baseFd)) continue;
    const int error = errno;
    if (error == ENOSYS) return opened{-1, ENOSYS, false};
    // The directories on the way were listed, so they were open to us: a denial is the
    // directory's own.
    return opened{-1, error, error == EACCES};
  }
}
