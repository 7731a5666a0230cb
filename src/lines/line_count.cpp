// The line counter: newline bytes of a file, from mappings for large regular files
// (mapped_count), and by read() for the rest: small files, pipes, terminals and devices, and
// whatever a mapping could not give.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>

#include "libpelmor.hpp"
#include "lines/line_tally.hpp"
#include "lines/mapped_count.hpp"
#include "sys/fd_owner.hpp"
#include "threads/poller.hpp"

namespace {

constexpr size_t smallBuffer = 64 * 1024;      // reads of small files, on the heap: the
                                               // calling thread's stack may be small
constexpr size_t readBlock = size_t{1} << 20;  // measured: 1 MiB beats 64 KiB to 256 KiB
constexpr int waitSliceMs = 20;

// Waits until `fd` has something to read or its writer has gone; false when the call must stop.
bool waitReadable(int fd, poller &poll) {
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, waitSliceMs);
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
  if (regular && static_cast<uint64_t>(st.st_size) >= mappedFrom) {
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
