// One owned file descriptor, closed on every path out.
#pragma once

#include <unistd.h>

#include <utility>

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
