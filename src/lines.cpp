// The line counter: newline bytes counted from mappings of the page cache for large regular
// files, split over the CPUs for very large ones, and by read() for the rest: small files,
// pipes, terminals and devices.
//
// A mapped file that shrinks under us raises SIGBUS on the missing pages, so while any count
// maps a file a handler is installed: a fault inside the faulting thread's own window jumps back,
// and counting goes on by read() from the last whole window, exactly as if the file had been
// read. Anything else goes to the handler that was there before. A handler installed by someone
// else meanwhile (Python's signal.signal, faulthandler) is found before every piece of a window:
// ours goes back in place, and passes on to that one what is not ours.
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "fd_owner.hpp"
#include "main.hpp"
#include "newlines.hpp"
#include "cpus.hpp"
#include "poller.hpp"
#include "worker_threads.hpp"

namespace {

constexpr size_t smallBuffer = 64 * 1024;      // reads of small files, on the heap: the
                                               // calling thread's stack may be small
constexpr size_t readBlock = size_t{1} << 20;  // measured: 1 MiB beats 64 KiB to 256 KiB
constexpr size_t mapWindow = size_t{8} << 20;  // mapped at a time, per thread: memory stays flat
constexpr uint64_t mapFrom = uint64_t{4} << 20;        // smaller files are cheaper to read
constexpr uint64_t perThread = uint64_t{64} << 20;     // a thread for every this much
constexpr int pollSliceMs = 20;

// What has been counted so far: newlines, the last byte, and where the next byte comes from.
struct lineTally {
  uint64_t lines = 0;
  char last = '\n';
  uint64_t offset = 0;

  void add(const char *p, size_t n) {
    if (n == 0) return;
    lines += countNewlines(p, n);
    last = p[n - 1];
    offset += n;
  }
};

// ---------------------------------------------------------------------------------------------
// SIGBUS protection, per thread

struct busGuard {
  sigjmp_buf jump;
  const char *volatile begin = nullptr;  // the window being counted; empty when none
  const char *volatile end = nullptr;
};
// Initial-exec: the slot is made with the thread, so the handler reads it without allocating.
__attribute__((tls_model("initial-exec"))) thread_local busGuard *currentGuard = nullptr;

std::mutex busMutex;
size_t busUsers = 0;  // counts that have the handler installed
thread_local size_t busUsersHere = 0;  // of which on this thread (for a forked child)
// The disposition that SIGBUS signals that are not ours go to. Replaced, not changed, while a
// handler may read it; each replaced one is left as it was, for a handler still reading it.
std::atomic<const struct sigaction *> busChained{nullptr};

// Hands a SIGBUS that is not ours to the disposition that was there before.
void forwardBus(int sig, siginfo_t *info, void *context) {
  const struct sigaction *chained = busChained.load();
  if (chained == nullptr) return;  // never, once ours is installed
  const struct sigaction &previous = *chained;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // a sent one, ignored
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // The default: the process ends. A fault recurs when the load runs again; a sent signal
    // is raised again.
    struct sigaction fallback {};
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
  struct sigaction ours {};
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

// A fork takes the lock; the child keeps only the counts of the thread that forked.
[[maybe_unused]] const int busForkHandlers = ::pthread_atfork(
    [] { busMutex.lock(); }, [] { busMutex.unlock(); },
    [] {
      busUsers = busUsersHere;
      if (busUsers == 0) restoreBus();
      busMutex.unlock();
    });

// Counts p[0, n) under the guard, a piece at a time, looking at `stop` (and the caller's
// clock) between pieces; false when a fault or a stop cut it short, and then nothing counts.
bool countGuarded(busGuard &guard, const char *p, size_t n, size_t &lines, char &last,
                  const std::atomic<bool> &stop, poller *caller) {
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

// One thread's share of a mapped count: [from, to), counted a window at a time.
struct rangeCount {
  uint64_t lines = 0;
  char last = '\n';
  uint64_t reached = 0;  // counted up to here: `to` unless the count was cut short
};

// Counts [from, to) of `fd` through mappings into `out`. Stops early, with `out` at a window
// boundary or at the file's new end, when the file shrinks, a mapping fails, or `stop` says so.
// The results of a window are kept only once every load of it is done and the file is seen
// to still hold it.
void countRange(int fd, uint64_t from, uint64_t to, rangeCount &out,
                const std::atomic<bool> &stop, poller *caller) {
  busGuard guard;
  busGuard *const outer = currentGuard;  // a signal handler's own count may nest in ours
  currentGuard = &guard;
  out.reached = from;
  while (out.reached < to) {
    if (stop.load(std::memory_order_relaxed) || (caller != nullptr && caller->tick())) break;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(mapWindow, to - out.reached));
    void *map =
        ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(out.reached));
    if (map == MAP_FAILED) break;
    // A file cut short inside the window's last page gives zeros past its end, not SIGBUS:
    // count only what the file holds now.
    struct stat st;
    size_t limit = 0;
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > out.reached) {
      limit = static_cast<size_t>(
          std::min<uint64_t>(length, static_cast<uint64_t>(st.st_size) - out.reached));
    }
    size_t lines = 0;
    char last = 0;
    const bool counted = limit > 0 && countGuarded(guard, static_cast<const char *>(map), limit,
                                                   lines, last, stop, caller);
    ::munmap(map, length);
    // A cut during the count may have given zeros too: the window stands only if the file
    // still reaches its end.
    if (!counted || ::fstat(fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < out.reached + limit) {
      break;
    }
    out.lines += lines;
    out.last = last;
    out.reached += limit;
    if (limit < length) break;  // the file shrank: the rest is read()'s
  }
  currentGuard = outer;
}

// Counts [tally.offset, size) through mappings, on several threads when the file is large and
// CPUs are free. Leaves `tally` where the mapped count got to, in order.
void countMapped(int fd, uint64_t size, lineTally &tally, poller &poll) {
  if (!acquireBus()) return;
  const uint64_t from = tally.offset;
  const uint64_t span = size - from;
  size_t threads = static_cast<size_t>(
      std::min<uint64_t>({usableCpus(), maxWorkers, std::max<uint64_t>(1, span / perThread)}));
  // Each share starts on a window boundary, as mappings start on page boundaries.
  const uint64_t share = (span / threads + mapWindow - 1) / mapWindow * mapWindow;
  threads = static_cast<size_t>((span + share - 1) / share);
  std::atomic<bool> stop{false};
  std::vector<rangeCount> counts;
  std::vector<char> started;
  try {
    counts.resize(threads);
    started.assign(threads, 0);
  } catch (const std::bad_alloc &) {
    threads = 1;
    counts.assign(1, rangeCount{});
    started.assign(1, 0);
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
  {
    workerThreads pool;
    for (size_t i = 1; i < threads; ++i) {
      const uint64_t a = from + i * share, b = std::min(size, a + share);
      rangeCount *out = &counts[i];
      started[i] = pool.start([=, &stop, &mu, &cv, &finished] {
        countRange(fd, a, b, *out, stop, nullptr);
        std::lock_guard<std::mutex> lock(mu);
        ++finished;
        cv.notify_all();
      });
    }
    countRange(fd, from, std::min(size, from + share), counts[0], stop, &poll);
    // Shares whose thread did not start are the calling thread's.
    size_t mine = 1;
    for (size_t i = 1; i < threads; ++i) {
      if (started[i]) continue;
      ++mine;
      const uint64_t a = from + i * share;
      countRange(fd, a, std::min(size, a + share), counts[i], stop, &poll);
    }
    std::unique_lock<std::mutex> lock(mu);
    while (finished + mine < threads) {
      if (poll.stopped() || poll.tick()) stop.store(true);
      cv.wait_for(lock, std::chrono::milliseconds(pollSliceMs));
    }
  }
  releaseBus();
  // The shares in order, up to the first that was cut short.
  for (size_t i = 0; i < threads; ++i) {
    const uint64_t a = from + i * share, b = std::min(size, a + share);
    const rangeCount &c = counts[i];
    tally.lines += c.lines;
    if (c.reached > a) tally.last = c.last;
    tally.offset = c.reached;
    if (c.reached < b) break;
  }
}

// Waits until `fd` has something to read or its writer has gone; false when the call must stop.
bool waitReadable(int fd, poller &poll) {
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, pollSliceMs);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports what is wrong
    if (r < 0 ? poll.checkNow() : poll.tick()) return false;
  }
}

// Counts what read() gives from tally.offset on, until the end or an error. A pipe is waited on
// until it has data, so that the wait can be interrupted; a device that has none ready is too.
// `size` is a regular file's size when it was opened: a short read that reaches it is the end,
// without one more read to be told so.
void countRead(int fd, bool regular, bool pipe, uint64_t size, lineTally &tally, poller &poll) {
  char tiny[1024];  // when even the small buffer cannot be had
  std::unique_ptr<char[]> small(new (std::nothrow) char[smallBuffer]);
  std::unique_ptr<char[]> large;
  char *buffer = small ? small.get() : tiny;
  size_t capacity = small ? smallBuffer : sizeof tiny;
  for (;;) {
    if (poll.tick()) return;
    if (pipe && !waitReadable(fd, poll)) return;
    const ssize_t n = regular ? ::pread(fd, buffer, capacity, static_cast<off_t>(tally.offset))
                              : ::read(fd, buffer, capacity);
    if (n < 0) {
      if (errno == EINTR) {
        if (poll.checkNow()) return;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReadable(fd, poll)) return;
        continue;
      }
      return;  // an error: count what was read
    }
    if (n == 0) return;
    tally.add(buffer, static_cast<size_t>(n));
    if (regular && static_cast<size_t>(n) < capacity && size > 0 && tally.offset >= size) return;
    if (static_cast<size_t>(n) == capacity && !large) {
      large.reset(new (std::nothrow) char[readBlock]);
      if (large) {
        buffer = large.get();
        capacity = readBlock;
      }
    }
  }
}

}  // namespace

intptr_t lineCount(const char *path, const interruptCheck &interrupt) {
  if (path == nullptr) return lineUnopened;
  poller poll(interrupt);
  // Never blocks: a FIFO without a writer opens at once, and is then waited on in slices.
  int raw;
  for (;;) {
    raw = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (raw >= 0 || errno != EINTR) break;
    if (poll.checkNow()) return lineInterrupted;
  }
  if (raw < 0) return lineUnopened;
  const fdOwner fd(raw);
  lineTally tally;
  struct stat st;
  const bool known = ::fstat(fd.get(), &st) == 0;
  const bool regular = known && S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) >= mapFrom) {
    countMapped(fd.get(), static_cast<uint64_t>(st.st_size), tally, poll);
  } else if (regular && static_cast<uint64_t>(st.st_size) > smallBuffer) {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // The rest by read(): all of a small file or a stream, what a mapping could not give, or
  // what grew.
  if (!poll.stopped()) {
    countRead(fd.get(), regular, known && S_ISFIFO(st.st_mode),
              regular ? static_cast<uint64_t>(st.st_size) : 0, tally, poll);
  }
  if (poll.stopped()) return lineInterrupted;
  const uint64_t lines = tally.lines + (tally.last != '\n');  // a last line without its newline
  // Only a 32-bit build can meet more lines than its word holds; it reports the most it can.
  return lines > static_cast<uint64_t>(INTPTR_MAX) ? INTPTR_MAX : static_cast<intptr_t>(lines);
}

intptr_t lineCount(const char *path) { return lineCount(path, interruptCheck{}); }
