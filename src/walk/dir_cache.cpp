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
    const int fd = retryOnEintr([&] {
      return ::openat(dirFd, node->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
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
  static std::atomic<bool> unsupported{false};  // openat2 is Linux 5.6 and later
  if (unsupported.load(std::memory_order_relaxed)) return opened{-1, ENOSYS, false};
  std::string path;
  for (size_t i = way_.size(); i-- > 0;) {
    path.append(way_[i]->name, way_[i]->nameLength);
    if (i > 0) path.push_back('/');
  }
  const openHow how{O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                    resolveNoSymlinks | resolveNoMagicLinks};
  while (entries_.size() >= keepOpen_ && evictOne(baseFd)) {
  }
  makeRoom(entries_);  // before the open, so that a descriptor is never left without an owner
  for (;;) {
    const long fd = retryOnEintr(
        [&] { return ::syscall(SYS_openat2, baseFd, path.c_str(), &how, sizeof how); });
    if (fd >= 0) {
      entries_.push_back(entry{node, static_cast<int>(fd), ++clock_});
      return opened{static_cast<int>(fd), 0, false};
    }
    if ((errno == EMFILE || errno == ENFILE) && evictOne(baseFd)) continue;
    const int error = errno;
    if (error == ENOSYS || error == EPERM) {  // EPERM: a seccomp filter that knows it not
      unsupported.store(true, std::memory_order_relaxed);
      return opened{-1, ENOSYS, false};
    }
    // The directories on the way were listed, so they were open to us: a denial is the
    // directory's own.
    return opened{-1, error, error == EACCES};
  }
}
