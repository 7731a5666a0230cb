// The line counter's SIGBUS guard. A mapped file that shrinks under us raises SIGBUS on the missing
// pages, so while any count maps a file a handler is installed: a fault inside the faulting
// thread's own window jumps back, and that window is given up. Anything else goes to the handler
// that was there before. A handler installed by someone else meanwhile (Python's signal.signal,
// faulthandler) is found before every piece of a window: ours goes back in place, and passes on
// to that one what is not ours.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstddef>

#include "threads/poller.hpp"

// Our handler, in place for as long as a hold lives: the first hold installs it, the last gives
// back what it replaced. held() is false when it could not be installed: nothing may be mapped.
class busHold {
 public:
  busHold();
  ~busHold();
  busHold(const busHold &) = delete;
  busHold &operator=(const busHold &) = delete;
  bool held() const { return held_; }

 private:
  const bool held_;
};

// Where a thread's fault may jump back to: the window it counts, and the jump.
struct busGuard {
  sigjmp_buf jump;
  const char *volatile begin = nullptr;  // the window being counted; empty when none
  const char *volatile end = nullptr;
};

// One thread's guard while it counts mapped windows, for the length of its share. A signal
// handler's own count may nest in ours: the outer guard comes back when this one goes.
class busWindow {
 public:
  busWindow();
  ~busWindow();
  busWindow(const busWindow &) = delete;
  busWindow &operator=(const busWindow &) = delete;

  // Counts the newlines of p[0, n) under the guard, a piece at a time, looking at `stop` (and the
  // caller's clock) between pieces; false when a fault or a stop cut it short, and then nothing
  // counts. Only while a busHold lives.
  bool count(const char *p, size_t n, size_t &lines, char &last, const std::atomic<bool> &stop,
             poller *caller);

 private:
  busGuard guard_;
  busGuard *const outer_;
};

// The fork steps of the handler's lock and count.
void busBeforeFork();
void busAfterForkParent();
void busAfterForkChild();
