// One thread's share of the export: a directory opened, checked, listed whole and measured into
// its listing's text, each entry by the survey's rules; a long one cut into parts to measure.
#include "engine/ncdu_lister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/ncdu_text.hpp"
#include "status.hpp"
#include "sys/eintr.hpp"

namespace {

constexpr size_t listingSize = 64 * 1024;  // getdents64 buffer
constexpr size_t keptNames = 1 << 20;      // a listing's names larger than this are let go after
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A long listing is measured in parts by several threads, as the survey's walk splits one: from
// this many entries, this many a part.
constexpr size_t splitFrom = 2048;
constexpr size_t entriesPerPart = 1024;

bool sameAs(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

template <size_t N>
void raw(std::string &text, const char (&s)[N]) {
  text.append(s, N - 1);
}

}  // namespace

ncduLister::ncduLister(const ncduTree &tree)
    : tree_(tree), links_(tree.rootFd, tree.rootPath), reopens_(tree.rootFd, &rootNode_, 2) {}

fdOwner ncduLister::open(ncduJob &job, int &error) {
  fdOwner fd;
  if (job.parent.get() >= 0) {
    name_.assign(job.path, job.nameAt, job.path.size() - 1 - job.nameAt);
    fd.reset(retryOnEintr([&] { return ::openat(job.parent.get(), name_.c_str(), dirFlags); }));
    error = errno;
  } else {
    // Its whole path below the root, by no link.
    name_.assign(job.path, 0, job.path.size() - 1);
    dirNode node;
    node.parent = &rootNode_;
    node.name = name_.c_str();
    node.nameLength = static_cast<uint32_t>(name_.size());
    node.start = true;
    const dirCache::opened way = reopens_.open(&node);
    error = way.error;
    if (way.fd >= 0) {
      fd.reset(::fcntl(way.fd, F_DUPFD_CLOEXEC, 0));
      error = errno;
    }
    reopens_.closeAll();  // `node` goes: nothing of it may stay in the cache
  }
  job.parent.release();
  if (fd.get() >= 0 && !sameAs(fd.get(), job.dev, job.ino)) {
    fd.reset();
    error = 0;  // replaced since it was listed: never entered
  }
  return fd;
}

bool ncduLister::read(int fd, ncduRole &role, int &readError) {
  if (!buffer_) buffer_.reset(new char[listingSize]);
  if (names_.capacity() > keptNames) std::string().swap(names_);
  names_.clear();
  for (;;) {
    if (role.stops()) return false;
    const long n =
        retryOnEintr([&] { return ::syscall(SYS_getdents64, fd, buffer_.get(), listingSize); });
    if (n == 0) return true;
    if (n < 0) {
      readError = errno;  // what was listed stands
      return true;
    }
    for (long at = 0; at < n;) {
      const auto *d = reinterpret_cast<const struct dirent64 *>(buffer_.get() + at);
      at += d->d_reclen;
      if (isDotName(d->d_name)) continue;
      names_.push_back(static_cast<char>(d->d_type));
      names_.append(d->d_name, std::strlen(d->d_name) + 1);
    }
  }
}

std::unique_ptr<ncduListing> ncduLister::list(ncduJob &job, ncduRole &role,
                                              std::vector<std::unique_ptr<ncduJob>> &children) {
  auto listing = std::make_unique<ncduListing>();
  out_ = listing.get();
  children_ = &children;
  children.clear();
  childOrder_.assign(job.order.begin(), job.order.end());
  if (job.part) {
    if (!measure(job, job.parent.get(), job.part->names, role)) return nullptr;
    close(job, job.part->last, job.part->readError);
    fdOwner none;  // its directory's is held already
    share(job.parent, none, children);
    job.parent.release();
    return listing;
  }
  std::string &text = listing->text;
  fdOwner own;
  parentFd self;  // the directory's descriptor, once held for its parts
  int fd = tree_.rootFd;
  if (job.rootName == nullptr) {
    int error = 0;
    own = open(job, error);
    raw(text, ",\n[{\"name\":");
    appendName(text, job.path.data() + job.nameAt, job.path.size() - 1 - job.nameAt);
    devIfNew(job.dev, job.parentDev);
    if (own.get() < 0) {
      listing->failures.push_back(
          exportFailure{std::string(job.path, 0, job.path.size() - 1), error,
                        error == 0 ? failureKind::changed : failureKind::open});
      raw(text, ",\"read_error\":true}]");
      listing->pieces.push_back(ncduPiece{text.size(), listing->failures.size(), 0, noChild});
      return listing;
    }
    fd = own.get();
  } else {
    self = parentFd(tree_.rootFd);
  }
  int readError = 0;
  if (!read(fd, role, readError)) return nullptr;
  if (job.rootName != nullptr) {
    raw(text, "[{\"name\":");
    appendName(text, job.rootName->data(), job.rootName->size());
    raw(text, ",\"dev\":");
    appendNumber(text, static_cast<uint64_t>(tree_.rootDev));
  }
  if (readError != 0) raw(text, ",\"read_error\":true");
  raw(text, "}");
  std::vector<std::unique_ptr<ncduJob>> parts;
  const size_t firstEnd = split(job, own, self, readError, parts);
  names_.resize(firstEnd);
  if (!measure(job, fd, names_, role)) return nullptr;
  close(job, parts.empty(), readError);
  share(self, own, children);
  if (!parts.empty()) {
    listing->parts.reset(new ncduSlot[parts.size()]);
    listing->partCount = parts.size();
    children.reserve(children.size() + parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      parts[i]->slot = &listing->parts[i];
      children.push_back(std::move(parts[i]));
    }
  }
  return listing;
}

bool ncduLister::measure(const ncduJob &job, int fd, const std::string &names, ncduRole &role) {
  for (size_t at = 0; at < names.size();) {
    if (role.stops()) return false;
    const unsigned char type = static_cast<unsigned char>(names[at]);
    const char *name = names.data() + at + 1;
    const size_t length = std::strlen(name);
    at += length + 2;
    lookAt(job, fd, type, name, length);
  }
  return true;
}

void ncduLister::close(const ncduJob &job, bool last, int readError) {
  ncduListing &listing = *out_;
  if (last) {
    // A listing that stopped early is named after its entries, where the walk meets its end.
    if (readError != 0) {
      listing.failures.push_back(
          exportFailure{std::string(job.path, 0, job.path.empty() ? 0 : job.path.size() - 1),
                        readError, failureKind::read});
    }
    raw(listing.text, "]");
  }
  listing.pieces.push_back(
      ncduPiece{listing.text.size(), listing.failures.size(), listing.linked.size(), noChild});
  if (!children_->empty()) {
    listing.children.reset(new ncduSlot[children_->size()]);
    for (size_t i = 0; i < children_->size(); ++i) {
      (*children_)[i]->slot = &listing.children[i];
    }
  }
}

size_t ncduLister::split(const ncduJob &job, fdOwner &own, parentFd &self, int readError,
                         std::vector<std::unique_ptr<ncduJob>> &parts) {
  // Where each part begins in names_, one part every entriesPerPart entries.
  starts_.clear();
  size_t count = 0;
  for (size_t at = 0; at < names_.size(); ++count) {
    if (count % entriesPerPart == 0) starts_.push_back(at);
    at += std::strlen(names_.data() + at + 1) + 2;
  }
  if (count < splitFrom) return names_.size();
  if (self.get() < 0) {
    if (!tree_.held.take()) return names_.size();  // measured here, whole
    heldDir *held = new (std::nothrow) heldDir(std::move(own), 1, tree_.held);
    if (held == nullptr) {
      tree_.held.give();
      return names_.size();
    }
    self = parentFd(held);
  }
  parts.reserve(starts_.size() - 1);
  for (size_t p = 1; p < starts_.size(); ++p) {
    auto part = std::make_unique<ncduJob>();
    // After everything of the part before it: the first part's subdirectories are at [.., 0, i].
    part->order.reserve(job.order.size() + 1);
    part->order = job.order;
    part->order.push_back(static_cast<uint32_t>(p));
    part->path = job.path;
    part->nameAt = job.nameAt;
    part->dev = job.dev;
    part->ino = job.ino;
    part->parentDev = job.parentDev;
    part->part = std::make_unique<ncduPart>();
    const size_t end = p + 1 < starts_.size() ? starts_[p + 1] : names_.size();
    part->part->names.assign(names_, starts_[p], end - starts_[p]);
    part->part->last = p + 1 == starts_.size();
    part->part->readError = part->part->last ? readError : 0;
    if (self.held() != nullptr) {
      self.held()->join(1);
      part->parent = parentFd(self.held());
    } else {
      part->parent = parentFd(tree_.rootFd);
    }
    parts.push_back(std::move(part));
  }
  childOrder_.push_back(0);
  return starts_[1];
}

void ncduLister::share(const parentFd &dir, fdOwner &fd,
                       std::vector<std::unique_ptr<ncduJob>> &children) {
  if (children.empty()) return;
  if (dir.held() != nullptr) {
    dir.held()->join(children.size());
    for (const auto &child : children) child->parent = parentFd(dir.held());
    return;
  }
  if (dir.get() == tree_.rootFd) {
    for (const auto &child : children) child->parent = parentFd(tree_.rootFd);
    return;
  }
  if (!tree_.held.take()) return;  // its subdirectories are opened by their paths
  heldDir *held = new (std::nothrow) heldDir(std::move(fd), children.size(), tree_.held);
  if (held == nullptr) {
    tree_.held.give();
    return;
  }
  for (const auto &child : children) child->parent = parentFd(held);
}

void ncduLister::failed(const ncduJob &job, const char *name, size_t length, int error) {
  std::string path = job.path;
  path.append(name, length);
  out_->failures.push_back(exportFailure{std::move(path), error, failureKind::entry});
}

// Opens an item of the directory: a file's object.
void ncduLister::item(const char *name, size_t length) {
  raw(out_->text, ",\n{\"name\":");
  appendName(out_->text, name, length);
}
void ncduLister::devIfNew(dev_t dev, dev_t parentDev) {
  if (dev == parentDev) return;
  raw(out_->text, ",\"dev\":");
  appendNumber(out_->text, static_cast<uint64_t>(dev));
}
void ncduLister::notRegular(const char *name, size_t length) {
  item(name, length);
  raw(out_->text, ",\"notreg\":true}");
}
void ncduLister::unreadable(const char *name, size_t length) {
  item(name, length);
  raw(out_->text, ",\"read_error\":true}");
}

void ncduLister::lookAt(const ncduJob &job, int dirFd, unsigned char type, const char *name,
                        size_t length) {
  const excludeRule &excludes = tree_.excludes;
  if (excludes.any()) {
    if (excludes.needsPath()) entryPath_.assign(job.path).append(name, length);
    if (excludes.excludes(name, entryPath_)) {
      item(name, length);
      raw(out_->text, ",\"excluded\":\"pattern\"}");
      return;
    }
  }
  const walkOptions &options = tree_.options;
  if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR) {
    if (type == DT_LNK && options.followLinks) {
      link(job, dirFd, name, length);
    } else {
      notRegular(name, length);
    }
    return;
  }
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    failed(job, name, length, errno);
    unreadable(name, length);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    file(job, name, length, st, false);
  } else if (S_ISDIR(st.st_mode)) {
    directory(job, name, length, st);
  } else if (S_ISLNK(st.st_mode) && options.followLinks) {
    link(job, dirFd, name, length);
  } else {
    notRegular(name, length);
  }
}

// A link the walk follows: to a regular file it is that file, under the link's name; a link to
// a file below the root adds nothing where each file counts once (the file counts where it
// is), and is written as the link it is.
void ncduLister::link(const ncduJob &job, int dirFd, const char *name, size_t length) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, 0) != 0) {
    if (isAbsent(errno)) {
      notRegular(name, length);  // dangling
    } else {
      failed(job, name, length, errno);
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
  if (links_.name(job.path, name, linkTarget_, below) != scanOk) {
    failed(job, name, length, errno != 0 ? errno : EIO);
    unreadable(name, length);
    return;
  }
  if (below && !tree_.options.countLinks) {
    notRegular(name, length);
    return;
  }
  file(job, name, length, st, true);
}

// A file that counts, as the survey counts it. One that may have other names carries its
// inode, so that ncdu counts it once too, and the writer counts it once in walk order.
void ncduLister::file(const ncduJob &job, const char *name, size_t length, const struct stat &st,
                      bool followed) {
  const walkOptions &options = tree_.options;
  const bool linked = (followed && !options.countLinks) || mayBeLinkedElsewhere(options, st);
  const uint64_t size = static_cast<uint64_t>(sizeOf(options, st));
  if (linked) {
    out_->linked.push_back(ncduLinked{st.st_dev, st.st_ino, size});
  } else {
    ++out_->files;
    out_->bytes.add(size);
  }
  std::string &text = out_->text;
  item(name, length);
  if (st.st_size > 0) {
    raw(text, ",\"asize\":");
    appendNumber(text, static_cast<uint64_t>(st.st_size));
  }
  if (st.st_blocks > 0) {
    raw(text, ",\"dsize\":");
    appendNumber(text, static_cast<uint64_t>(st.st_blocks) * 512);
  }
  devIfNew(st.st_dev, job.dev);
  if (linked) {
    raw(text, ",\"ino\":");
    appendNumber(text, static_cast<uint64_t>(st.st_ino));
    raw(text, ",\"hlnkc\":true,\"nlink\":");
    appendNumber(text, static_cast<uint64_t>(st.st_nlink));
  }
  raw(text, "}");
}

// A subdirectory: left out on another file system under oneFileSystem; else a job of its own,
// whose listing the writer writes here.
void ncduLister::directory(const ncduJob &job, const char *name, size_t length,
                           const struct stat &st) {
  if (tree_.options.oneFileSystem && st.st_dev != tree_.rootDev) {
    item(name, length);
    devIfNew(st.st_dev, job.dev);
    raw(out_->text, ",\"excluded\":\"otherfs\"}");
    return;
  }
  auto child = std::make_unique<ncduJob>();
  child->order.reserve(childOrder_.size() + 1);
  child->order = childOrder_;
  child->order.push_back(static_cast<uint32_t>(children_->size()));
  child->path.reserve(job.path.size() + length + 1);
  child->path.append(job.path).append(name, length).push_back('/');
  child->nameAt = job.path.size();
  child->dev = st.st_dev;
  child->ino = st.st_ino;
  child->parentDev = job.dev;
  out_->pieces.push_back(
      ncduPiece{out_->text.size(), out_->failures.size(), out_->linked.size(), children_->size()});
  children_->push_back(std::move(child));
}
