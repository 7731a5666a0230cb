// The ncdu export: one walk on the calling thread, depth first, each directory listed whole before
// its entries are looked at and written, so that memory follows the depth and a few descriptors do.
#include "engine/ncdu_export.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "status.hpp"
#include "sys/bug.hpp"
#include "sys/eintr.hpp"
#include "sys/fd_owner.hpp"
#include "walk/dir_cache.hpp"
#include "walk/entry_rules.hpp"
#include "walk/link_target.hpp"
#include "walk/walk_tree.hpp"

namespace {

constexpr size_t listingSize = 64 * 1024;  // getdents64 buffer
constexpr size_t flushAt = 192 * 1024;     // output bytes held before they are written
constexpr size_t keepOpen =
    32;  // directory descriptors held, the root's aside: a tree this deep never reopens one
constexpr unsigned checkEvery = 16;      // entries between looks at the clock
constexpr size_t keptListing = 1 << 20;  // a listing buffer larger than this is let go after use
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The export's text, held in a buffer and written to the output in order. A pipe, a socket or a
// terminal is waited for in slices of the poll interval, so that a reader that stopped reading
// never keeps the call from its interruptCheck.
class jsonOut {
 public:
  jsonOut(int fd, poller &poll) : fd_(fd), poll_(poll) {
    struct stat st;
    waits_ = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    text_.reserve(flushAt + listingSize);
  }

  void raw(const char *s, size_t n) { text_.append(s, n); }
  template <size_t N>
  void raw(const char (&s)[N]) {
    text_.append(s, N - 1);
  }
  void number(uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, static_cast<size_t>(end - digits));
  }
  // A name as ncdu writes one: its bytes as they are, but for '"', '\' and the control
  // characters, escaped; bytes that are not UTF-8 stay as they are.
  void string(const char *s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    text_.push_back('"');
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
      text_.append(s + from, i - from);
      from = i + 1;
      const char *shortForm = c == '"'    ? "\\\""
                              : c == '\\' ? "\\\\"
                              : c == '\b' ? "\\b"
                              : c == '\f' ? "\\f"
                              : c == '\n' ? "\\n"
                              : c == '\r' ? "\\r"
                              : c == '\t' ? "\\t"
                                          : nullptr;
      if (shortForm != nullptr) {
        text_.append(shortForm, 2);
      } else {
        const char unicode[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        text_.append(unicode, sizeof unicode);
      }
    }
    text_.append(s + from, n - from);
    text_.push_back('"');
  }

  // Writes what is held once there is enough of it; false when the output failed or the call
  // must stop.
  bool maybeFlush() { return text_.size() < flushAt || flush(); }
  bool flush() {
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
  int error() const { return error_; }

 private:
  const int fd_;
  poller &poll_;
  bool waits_;
  int error_ = 0;
  std::string text_;
};

// A directory on the way down from the root: its whole listing, where its entries are up to,
// and its descriptor while it is among the deepest held open.
struct frame {
  std::string listing;  // each entry: its d_type, its name, a NUL
  size_t next = 0;      // where the next entry starts in `listing`
  fdOwner fd;           // the root's frame holds none: the root's descriptor is the walk's
  dev_t dev = 0;
  ino_t ino = 0;
  size_t pathLength = 0;  // of its path below the root, "/" at the end
  int readError = 0;      // errno of a listing that stopped before its end
};

struct devIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const devIno &o) const { return dev == o.dev && ino == o.ino; }
};
struct devInoHash {
  size_t operator()(const devIno &k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^
                                 static_cast<uint64_t>(k.dev));
  }
};

class exportWalk {
 public:
  exportWalk(const exportRequest &request, int rootFd, const struct stat &rootSt, jsonOut &json,
             poller &poll, exportOutcome &out)
      : options_(request.options),
        excludes_(request.options),
        links_(rootFd, request.root.c_str()),
        rootFd_(rootFd),
        rootDev_(rootSt.st_dev),
        json_(json),
        poll_(poll),
        out_(out),
        reopens_(rootFd, &rootNode_, 2) {
    rootNode_.dev = rootSt.st_dev;
    rootNode_.ino = rootSt.st_ino;
  }

  // Writes the root and everything below it; returns a status as exportNcdu does.
  int32_t run(const std::string &rootName) {
    frame &root = push();
    root.dev = rootDev_;
    root.ino = rootNode_.ino;
    if (!list(root, rootFd_)) return stopStatus();
    json_.raw("[{\"name\":");
    json_.string(rootName.data(), rootName.size());
    json_.raw(",\"dev\":");
    json_.number(static_cast<uint64_t>(rootDev_));
    if (root.readError != 0) json_.raw(",\"read_error\":true");
    json_.raw("}");
    unsigned sinceCheck = 0;
    while (depth_ > 0) {
      frame &f = *frames_[depth_ - 1];
      if (f.next == f.listing.size()) {
        pop();
        if (!json_.maybeFlush()) return stopStatus();
        continue;
      }
      if (++sinceCheck == checkEvery) {
        sinceCheck = 0;
        if (poll_.tick()) return scanInterrupted;
      }
      const int dirFd = depth_ == 1 ? rootFd_ : held(f);
      if (dirFd < 0) {
        f.next = f.listing.size();  // its other entries are not looked at
        continue;
      }
      const unsigned char type = static_cast<unsigned char>(f.listing[f.next]);
      const char *name = f.listing.data() + f.next + 1;
      const size_t length = std::strlen(name);
      f.next += length + 2;
      lookAt(f, dirFd, type, name, length);
      if (!json_.maybeFlush()) return stopStatus();
    }
    return poll_.stopped() ? scanInterrupted : scanOk;
  }

  // The status of a walk that stopped early: the output failed, or the call must stop.
  int32_t stopStatus() const { return json_.error() != 0 ? scanFsError : scanInterrupted; }

 private:
  frame &push() {
    if (frames_.size() == depth_) {
      frames_.reserve(frames_.size() + 1);
      frames_.push_back(std::make_unique<frame>());
    }
    frame &f = *frames_[depth_++];
    f.listing.clear();
    f.next = 0;
    f.readError = 0;
    f.pathLength = path_.size();
    return f;
  }

  // The deepest directory is done: its array closes, and a listing that stopped early is named
  // after its entries, where the walk met its end.
  void pop() {
    frame &f = *frames_[--depth_];
    f.fd.reset();
    if (f.listing.capacity() > keptListing) std::string().swap(f.listing);
    if (f.readError != 0) {
      std::string path(path_, 0, f.pathLength > 0 ? f.pathLength - 1 : 0);
      out_.failures.push_back(exportFailure{std::move(path), f.readError, failureKind::read});
    }
    json_.raw("]");
    if (depth_ > 0) path_.resize(frames_[depth_ - 1]->pathLength);
    if (openFrom_ > depth_) openFrom_ = depth_;
  }

  // Reads the whole listing of the directory open on `fd` into `f`; false when the call must stop.
  bool list(frame &f, int fd) {
    if (!buffer_) buffer_.reset(new char[listingSize]);
    for (;;) {
      if (poll_.tick()) return false;
      const long n =
          retryOnEintr([&] { return ::syscall(SYS_getdents64, fd, buffer_.get(), listingSize); });
      if (n == 0) return true;
      if (n < 0) {
        f.readError = errno;  // what was listed stands
        return true;
      }
      for (long at = 0; at < n;) {
        const auto *d = reinterpret_cast<const struct dirent64 *>(buffer_.get() + at);
        at += d->d_reclen;
        if (isDotName(d->d_name)) continue;
        f.listing.push_back(static_cast<char>(d->d_type));
        f.listing.append(d->d_name, std::strlen(d->d_name) + 1);
      }
    }
  }

  // The descriptor of `f`, the deepest directory, reopened below the root if it was let go: by
  // no link, and only if it is still the directory that was listed. -1 when it cannot be had.
  int held(frame &f) {
    if (f.fd.get() >= 0) return f.fd.get();
    if (f.pathLength == 0) failBug("ncdu export: the root's frame was let go as a held one");
    std::string path(path_, 0, f.pathLength - 1);
    dirNode node;
    node.parent = &rootNode_;
    node.name = path.c_str();
    node.nameLength = static_cast<uint32_t>(path.size());
    node.start = true;  // `name` is its whole path below the root
    const dirCache::opened way = reopens_.open(&node);
    int error = way.error;
    if (way.fd >= 0) {
      f.fd.reset(::fcntl(way.fd, F_DUPFD_CLOEXEC, 0));
      error = errno;
    }
    reopens_.closeAll();  // `node` goes: nothing of it may stay in the cache
    if (f.fd.get() < 0) {
      out_.failures.push_back(exportFailure{std::move(path), error, failureKind::open});
      return -1;
    }
    if (!sameAs(f.fd.get(), f.dev, f.ino)) {
      f.fd.reset();
      out_.failures.push_back(exportFailure{std::move(path), 0, failureKind::changed});
      return -1;
    }
    openFrom_ = depth_ - 1;
    return f.fd.get();
  }

  static bool sameAs(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  void failed(const char *name, size_t length, int error) {
    std::string path = path_;
    path.append(name, length);
    out_.failures.push_back(exportFailure{std::move(path), error, failureKind::entry});
  }

  // Opens an item of the deepest directory: a file's object, or a subdirectory's array.
  void item(const char *name, size_t length, bool array) {
    if (array) {
      json_.raw(",\n[{\"name\":");
    } else {
      json_.raw(",\n{\"name\":");
    }
    json_.string(name, length);
  }
  void devIfNew(dev_t dev, const frame &parent) {
    if (dev == parent.dev) return;
    json_.raw(",\"dev\":");
    json_.number(static_cast<uint64_t>(dev));
  }
  void notRegular(const char *name, size_t length) {
    item(name, length, false);
    json_.raw(",\"notreg\":true}");
  }
  void unreadable(const char *name, size_t length) {
    item(name, length, false);
    json_.raw(",\"read_error\":true}");
  }

  // One entry of `parent`, open on `dirFd`, by the survey's rules.
  void lookAt(frame &parent, int dirFd, unsigned char type, const char *name, size_t length) {
    if (excludes_.any()) {
      if (excludes_.needsPath()) entryPath_.assign(path_).append(name, length);
      if (excludes_.excludes(name, entryPath_)) {
        item(name, length, false);
        json_.raw(",\"excluded\":\"pattern\"}");
        return;
      }
    }
    if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR) {
      if (type == DT_LNK && options_.followLinks) {
        link(parent, dirFd, name, length);
      } else {
        notRegular(name, length);
      }
      return;
    }
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(name, length, errno);
      unreadable(name, length);
      return;
    }
    if (S_ISREG(st.st_mode)) {
      file(parent, name, length, st, false);
    } else if (S_ISDIR(st.st_mode)) {
      directory(parent, dirFd, name, length, st);
    } else if (S_ISLNK(st.st_mode) && options_.followLinks) {
      link(parent, dirFd, name, length);
    } else {
      notRegular(name, length);
    }
  }

  // A link the walk follows: to a regular file it is that file, under the link's name; a link to
  // a file below the root adds nothing where each file counts once (the file counts where it
  // is), and is written as the link it is.
  void link(frame &parent, int dirFd, const char *name, size_t length) {
    struct stat st;
    if (::fstatat(dirFd, name, &st, 0) != 0) {
      if (isAbsent(errno)) {
        notRegular(name, length);  // dangling
      } else {
        failed(name, length, errno);
        unreadable(name, length);
      }
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      notRegular(name, length);
      return;
    }
    bool below = true;
    errno = 0;
    if (links_.name(path_, name, linkTarget_, below) != scanOk) {
      failed(name, length, errno != 0 ? errno : EIO);
      unreadable(name, length);
      return;
    }
    if (below && !options_.countLinks) {
      notRegular(name, length);
      return;
    }
    file(parent, name, length, st, true);
  }

  // A file that counts, as the survey counts it. One that may have other names carries its
  // inode, so that ncdu counts it once too.
  void file(const frame &parent, const char *name, size_t length, const struct stat &st,
            bool followed) {
    const bool linked = (followed && !options_.countLinks) || mayBeLinkedElsewhere(options_, st);
    if (!linked || seen_.insert(devIno{st.st_dev, st.st_ino}).second) {
      ++out_.files;
      out_.bytes.add(static_cast<uint64_t>(sizeOf(options_, st)));
    }
    item(name, length, false);
    if (st.st_size > 0) {
      json_.raw(",\"asize\":");
      json_.number(static_cast<uint64_t>(st.st_size));
    }
    if (st.st_blocks > 0) {
      json_.raw(",\"dsize\":");
      json_.number(static_cast<uint64_t>(st.st_blocks) * 512);
    }
    devIfNew(st.st_dev, parent);
    if (linked) {
      json_.raw(",\"ino\":");
      json_.number(static_cast<uint64_t>(st.st_ino));
      json_.raw(",\"hlnkc\":true,\"nlink\":");
      json_.number(static_cast<uint64_t>(st.st_nlink));
    }
    json_.raw("}");
  }

  // A subdirectory: left out on another file system under oneFileSystem; else opened, checked
  // to be the one listed, listed whole, and made the deepest directory.
  void directory(const frame &parent, int dirFd, const char *name, size_t length,
                 const struct stat &st) {
    if (options_.oneFileSystem && st.st_dev != rootDev_) {
      item(name, length, false);
      devIfNew(st.st_dev, parent);
      json_.raw(",\"excluded\":\"otherfs\"}");
      return;
    }
    // Room for its descriptor: the shallowest held (the root's aside) goes first.
    if (depth_ - openFrom_ >= keepOpen) {
      frames_[openFrom_++]->fd.reset();
    }
    fdOwner fd;
    for (;;) {
      fd.reset(retryOnEintr([&] { return ::openat(dirFd, name, dirFlags); }));
      // Out of descriptors: the shallowest held goes, while one is held above the parent.
      if (fd.get() >= 0 || (errno != EMFILE && errno != ENFILE) || depth_ - openFrom_ < 2) break;
      frames_[openFrom_++]->fd.reset();
    }
    int error = errno;
    if (fd.get() >= 0 && !sameAs(fd.get(), st.st_dev, st.st_ino)) {
      fd.reset();
      error = 0;  // replaced since it was listed: never entered
    }
    item(name, length, true);
    devIfNew(st.st_dev, parent);
    if (fd.get() < 0) {
      std::string path = path_;
      path.append(name, length);
      out_.failures.push_back(exportFailure{std::move(path), error,
                                            error == 0 ? failureKind::changed : failureKind::open});
      json_.raw(",\"read_error\":true}]");
      return;
    }
    path_.append(name, length).push_back('/');
    frame &f = push();
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.fd = std::move(fd);
    if (!list(f, f.fd.get())) return;  // the call stops: the walk sees it at its next look
    if (f.readError != 0) json_.raw(",\"read_error\":true");
    json_.raw("}");
  }

  const walkOptions &options_;
  const excludeRule excludes_;
  linkNamer links_;
  const int rootFd_;
  const dev_t rootDev_;
  jsonOut &json_;
  poller &poll_;
  exportOutcome &out_;
  dirNode rootNode_;
  dirCache reopens_;  // only for reopens, emptied after each
  std::vector<std::unique_ptr<frame>> frames_;
  size_t depth_ = 0;     // frames in use: the root's is frames_[0]
  size_t openFrom_ = 1;  // frames from here to the deepest hold their descriptors
  std::string path_;     // the deepest directory's path below the root, "/" at the end
  std::string entryPath_;
  std::string linkTarget_;
  std::unique_ptr<char[]> buffer_;
  std::unordered_set<devIno, devInoHash> seen_;  // files with other names, counted once
};

std::string canonicalName(const std::string &root) {
  char *real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return root;
  std::string name(real);
  std::free(real);
  return name;
}

}  // namespace

int32_t exportNcdu(const exportRequest &request, int outFd, const interruptCheck &interrupt,
                   exportOutcome &out) {
  poller poll(interrupt);
  fdOwner rootFd(retryOnEintr(
      [&] { return ::open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  struct stat st;
  if (rootFd.get() < 0 || ::fstat(rootFd.get(), &st) != 0) {
    out.rootError = errno;
    return errno == ENOENT ? scanMissing : errno == ENOTDIR ? scanNotDirectory : scanFsError;
  }
  try {
    jsonOut json(outFd, poll);
    json.raw("[1,2,{\"progname\":\"pelmor\",\"progver\":");
    json.string(request.progver.data(), request.progver.size());
    json.raw(",\"timestamp\":");
    json.number(static_cast<uint64_t>(request.timestamp));
    json.raw("},\n");
    exportWalk walk(request, rootFd.get(), st, json, poll, out);
    int32_t status = walk.run(canonicalName(request.root));
    if (status != scanOk) {
      if (status == scanFsError) out.writeError = json.error();
      return status;
    }
    json.raw("]");
    if (!json.flush()) {
      out.writeError = json.error();
      return walk.stopStatus();
    }
    return scanOk;
  } catch (const std::bad_alloc &) {
    return scanOtherError;
  }
}
