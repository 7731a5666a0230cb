// The line counter's SIGBUS guard: the handler, its chaining to the disposition it replaced, and
// the count of a window under it.
#include "lines/bus_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <new>

#include "lines/newlines.hpp"
#include "sys/bug.hpp"

namespace {

// Initial-exec: the slot is made with the thread, so the handler reads it without allocating.
// It is the module's only thread-local of that model, so the module asks the loader for no more
// static TLS than its own thread-local block, a few dozen bytes, which the loader's reserve for
// modules loaded with dlopen covers beside many others.
__attribute__((tls_model("initial-exec"))) thread_local busGuard *currentGuard = nullptr;

std::mutex busMutex;
size_t busUsers = 0;                   // counts that have the handler installed
thread_local size_t busUsersHere = 0;  // of which on this thread (for a forked child)
// The disposition that SIGBUS signals that are not ours go to. Replaced, not changed, while a
// handler may read it; each replaced one is left as it was, for a handler still reading it.
std::atomic<const struct sigaction *> busChained{nullptr};

// Hands a SIGBUS that is not ours to the disposition that was there before.
void forwardBus(int sig, siginfo_t *info, void *context) {
  const struct sigaction *chained = busChained.load();
  // Ours is installed only once the disposition it chains to is kept.
  if (chained == nullptr) failBug("the SIGBUS handler has nothing to chain to");
  const struct sigaction &previous = *chained;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // a sent one, ignored
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // The default: the process ends. A fault recurs when the load runs again; a sent signal
    // is raised again.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    if (info->si_code <= 0) ::raise(SIGBUS);
    return;
  }
  previous.sa_handler(sig);
}

void onBus(int sig, siginfo_t *info, void *context) {
  // Only a fault (a positive si_code) carries an address; a sent signal's si_addr is not one.
  busGuard *guard = currentGuard;
  if (info->si_code > 0 && guard != nullptr) {
    const char *at = static_cast<const char *>(info->si_addr);
    if (at >= guard->begin && at < guard->end) siglongjmp(guard->jump, 1);
  }
  forwardBus(sig, info, context);
}

bool isOurs(const struct sigaction &a) {
  return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == onBus;
}

// Installs ours, chained to `current`, the disposition in place; busMutex held.
bool installBus(const struct sigaction &current) {
  const struct sigaction *chained = new (std::nothrow) struct sigaction(current);
  if (chained == nullptr) return false;
  busChained.store(chained);
  struct sigaction ours{};
  ours.sa_sigaction = onBus;
  // SA_NODEFER: SIGBUS stays unblocked in the handler. The jump back restores the mask all
  // the same, for runtimes that run handlers with every signal blocked.
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  return ::sigaction(SIGBUS, &ours, nullptr) == 0;
}

// Installs the handler for the length of a mapped count; false when it cannot be.
bool acquireBus() {
  std::lock_guard<std::mutex> lock(busMutex);
  if (busUsers == 0) {
    struct sigaction current;
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
    if (!isOurs(current) && !installBus(current)) return false;
  }
  ++busUsers;
  ++busUsersHere;
  return true;
}

// Whether our handler is in place, put back first if another replaced it; called while a count
// holds it (acquireBus). False when it cannot be: nothing more may be mapped.
bool busInPlace() {
  struct sigaction current;
  if (::sigaction(SIGBUS, nullptr, &current) == 0 && isOurs(current)) return true;
  std::lock_guard<std::mutex> lock(busMutex);
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  return isOurs(current) || installBus(current);
}

// Gives back ours: the disposition it chains to, once no count needs it. Called with busMutex
// held.
void restoreBus() {
  struct sigaction current;
  const struct sigaction *chained = busChained.load();
  if (chained != nullptr && ::sigaction(SIGBUS, nullptr, &current) == 0 && isOurs(current)) {
    ::sigaction(SIGBUS, chained, nullptr);
  }
}

void releaseBus() {
  std::lock_guard<std::mutex> lock(busMutex);
  --busUsersHere;
  if (--busUsers == 0) restoreBus();
}

}  // namespace

busHold::busHold() : held_(acquireBus()) {}

busHold::~busHold() {
  if (held_) releaseBus();
}

busWindow::busWindow() : outer_(currentGuard) { currentGuard = &guard_; }

busWindow::~busWindow() { currentGuard = outer_; }

bool busWindow::count(const char *p, size_t n, size_t &lines, char &last,
                      const std::atomic<bool> &stop, poller *caller) {
  busGuard &guard = guard_;
  constexpr size_t piece = size_t{1} << 20;
  guard.begin = p;
  guard.end = p + n;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool ok = false;
  if (sigsetjmp(guard.jump, 1) == 0) {
    size_t count = 0;
    size_t done = 0;
    while (done < n) {
      if (stop.load(std::memory_order_relaxed) || (caller != nullptr && caller->tick())) break;
      if (!busInPlace()) break;
      const size_t step = std::min(piece, n - done);
      count += countNewlines(p + done, step);
      done += step;
    }
    if (done == n) {
      lines = count;
      last = p[n - 1];
      ok = true;
    }
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.begin = nullptr;
  guard.end = nullptr;
  return ok;
}

// A fork takes the lock; the child keeps only the counts of the thread that forked.
void busBeforeFork() { busMutex.lock(); }

void busAfterForkParent() { busMutex.unlock(); }

void busAfterForkChild() {
  busUsers = busUsersHere;
  if (busUsers == 0) restoreBus();
  busMutex.unlock();
}
