// The export's output: its text written in order, waiting in slices where the output may block.
#include "engine/ncdu_output.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t flushAt = 192 * 1024;  // output bytes held before they are written

}  // namespace

ncduOutput::ncduOutput(int fd, poller &poll) : fd_(fd), poll_(poll) {
  struct stat st;
  waits_ = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  text_.reserve(2 * flushAt);
}

bool ncduOutput::maybeFlush() { return text_.size() < flushAt || flush(); }

bool ncduOutput::flush() {
  const char *p = text_.data();
  size_t left = text_.size();
  while (left > 0) {
    if (poll_.tick()) return false;
    size_t piece = left;
    if (waits_) {
      struct pollfd ready{fd_, POLLOUT, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(pollIntervalNs / 1000000));
      if (n < 0 && errno == EINTR && poll_.checkNow()) return false;
      if (n <= 0) continue;
      // Room for one page is what poll promises a pipe: no more is written at a time.
      if (piece > PIPE_BUF) piece = PIPE_BUF;
    }
    const ssize_t wrote = ::write(fd_, p, piece);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (poll_.checkNow()) return false;
        continue;
      }
      error_ = errno;
      return false;
    }
    p += wrote;
    left -= static_cast<size_t>(wrote);
  }
  text_.clear();
  return true;
}
