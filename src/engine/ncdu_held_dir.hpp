// A listed directory's descriptor, held for its subdirectories to be opened from and closed by
// the last of them to open; and the bound on how many the export holds at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "sys/fd_owner.hpp"

// How many listed directories' descriptors the export holds, within a bound set from the
// descriptors the process has left.
class heldDirs {
 public:
  explicit heldDirs(size_t most) : most_(most) {}
  // Counts one more held; false when the bound is reached.
  bool take() {
    size_t n = held_.load(std::memory_order_relaxed);
    while (n < most_) {
      if (held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give() { held_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const size_t most_;
  std::atomic<size_t> held_{0};
};

// One held descriptor, shared by the jobs of its directory's subdirectories; the last to let it
// go closes it and frees this.
class heldDir {
 public:
  heldDir(fdOwner fd, size_t users, heldDirs &all) : fd_(std::move(fd)), users_(users), all_(all) {}
  heldDir(const heldDir &) = delete;
  heldDir &operator=(const heldDir &) = delete;

  int fd() const { return fd_.get(); }
  // More users, added by one that has not left.
  void join(size_t users) { users_.fetch_add(users, std::memory_order_relaxed); }
  void leave() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    heldDirs &all = all_;
    delete this;
    all.give();
  }

 private:
  ~heldDir() = default;
  fdOwner fd_;
  std::atomic<size_t> users_;
  heldDirs &all_;
};

// A subdirectory's way to its parent's descriptor: a held one, the root's (never closed here),
// or none, for a subdirectory opened by its path below the root. Let go once it opened, or when
// its job goes.
class parentFd {
 public:
  parentFd() = default;
  explicit parentFd(int rootFd) : fd_(rootFd) {}
  explicit parentFd(heldDir *dir) : dir_(dir), fd_(dir->fd()) {}
  parentFd(parentFd &&o) noexcept
      : dir_(std::exchange(o.dir_, nullptr)), fd_(std::exchange(o.fd_, -1)) {}
  parentFd &operator=(parentFd &&o) noexcept {
    if (this != &o) {
      release();
      dir_ = std::exchange(o.dir_, nullptr);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~parentFd() { release(); }

  // The descriptor, or -1.
  int get() const { return fd_; }
  // The held descriptor's sharing, or null for the root's or none.
  heldDir *held() const { return dir_; }
  void release() {
    if (dir_ != nullptr) std::exchange(dir_, nullptr)->leave();
    fd_ = -1;
  }

 private:
  heldDir *dir_ = nullptr;
  int fd_ = -1;
};
