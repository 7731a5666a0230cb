// The line counter: newline bytes counted from a mapping of the page cache for large files,
// and by read() for the rest.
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
#include <cstdint>

#include "fd_owner.hpp"
#include "main.hpp"
#include "newlines.hpp"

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
