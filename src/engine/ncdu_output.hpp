// The export's output: its text held in a buffer and written to the descriptor in order, in
// slices of the poll interval where the descriptor may keep the call waiting.
#pragma once

#include <cstddef>
#include <string>

#include "threads/poller.hpp"

// A pipe, a socket or a terminal is waited for in slices of the poll interval, so that a reader
// that stopped reading never keeps the call from its interruptCheck.
class ncduOutput {
 public:
  ncduOutput(int fd, poller &poll);
  ncduOutput(const ncduOutput &) = delete;
  ncduOutput &operator=(const ncduOutput &) = delete;

  // What is held, to append to.
  std::string &text() { return text_; }
  template <size_t N>
  void raw(const char (&s)[N]) {
    text_.append(s, N - 1);
  }

  // Writes what is held once there is enough of it; false when the output failed or the call
  // must stop.
  bool maybeFlush();
  // Writes all that is held; false when the output failed or the call must stop.
  bool flush();
  // errno of the write that failed, or 0.
  int error() const { return error_; }

 private:
  const int fd_;
  poller &poll_;
  bool waits_;
  int error_ = 0;
  std::string text_;
};
