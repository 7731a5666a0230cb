// One thread's look at the entries it lists, by the walk's rules: a subdirectory becomes a node of
// the tree, a file or a followed link goes to the thread's sink, a failure stops the walk or is
// named; and the check that a directory opened is the one its listing named.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "status.hpp"
#include "sys/make_room.hpp"
#include "walk/entry_rules.hpp"
#include "walk/walker.hpp"

const std::string &walker::entryPath(const dirNode *node, const char *name, size_t length) {
  entryPath_ = pathOf(node);
  entryPath_.append(name, length);
  return entryPath_;
}

void walker::entryFailed(const entry &e, int error) {
  if (options_.carryOn) {
    sink_.failed(walkFailure{walkPlace{e.node, e.ordinal}, e.node, e.name, e.length, error,
                             failureKind::entry},
                 *this);
  } else {
    fail(e.run, statusOfErrno(error), walkPlace{e.node, e.ordinal});
  }
}

walker::openedAs walker::whatOpened(int dirFd, dirNode *node) {
  struct stat st;
  if (::fstat(dirFd, &st) != 0) return openedAs::changed;
  // On the device its listing saw, another inode is another directory. A mount point's listing
  // names the directory under the mount; what opens is the mounted one, on a device of its own.
  if (st.st_dev == node->dev && st.st_ino != node->ino) return openedAs::changed;
  node->dev = st.st_dev;
  node->ino = st.st_ino;
  if (options_.oneFileSystem && st.st_dev != walk_.rootNode()->dev) return openedAs::elsewhere;
  return openedAs::listed;
}

// Looks at one entry of `node`: a subdirectory goes into `run`, a file to the sink; or the entry
// fails.
void walker::lookAt(const entry &e, unsigned char type) {
  const excludeRule &excludes = walk_.excludes();
  if (!excludes.any() ||
      !excludes.excludes(e.name,
                         excludes.needsPath() ? entryPath(e.node, e.name, e.length) : entryPath_)) {
    lookAtEntry(e, type);
  }
  ++e.run.lookedAt;
}

void walker::lookAtEntry(const entry &e, unsigned char type) {
  if (type != DT_UNKNOWN && type != DT_REG) {
    lookAtType(e, type, nullptr);
    return;
  }
  // No type, or listed as a regular file: what the entry is now decides. A listed file may have
  // been swapped for a link or a directory since, or be masked by a mount (of /dev/null, say), and
  // is then taken for what it is.
  struct stat st;
  if (::fstatat(e.dirFd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed without a type: passed over, unless the walk names what it
    // misses. Gone since it was listed with one: removed while we looked.
    if (type != DT_UNKNOWN || !isAbsent(errno) || options_.carryOn) entryFailed(e, errno);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    sink_.file(fileEntry{e.node, &e.run, e.name, e.length, e.ordinal, &st, nullptr, false}, *this);
    return;
  }
  type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  lookAtType(e, type, &st);
}

// Looks at an entry whose type is known and not a regular file.
void walker::lookAtType(const entry &e, unsigned char type, const struct stat *st) {
  switch (type) {
    case DT_LNK:
      if (options_.followLinks) lookAtLink(e);
      return;
    case DT_DIR:
      addDirectory(e, st);
      return;
    default:  // devices, pipes, sockets: passed over
      return;
  }
}

// A link to a regular file is named after its target, relative to the canonical root; links to
// anything else are passed over.
void walker::lookAtLink(const entry &e) {
  struct stat st;
  if (::fstatat(e.dirFd, e.name, &st, 0) != 0) {
    // A dangling link is passed over; a loop, say, fails.
    if (!isAbsent(errno)) entryFailed(e, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  bool below = true;
  const int32_t status = walk_.links().name(pathOf(e.node), e.name, linkTarget_, below);
  if (status != scanOk) {
    if (options_.carryOn) {
      entryFailed(e, errno != 0 ? errno : EIO);
    } else {
      fail(e.run, status, walkPlace{e.node, e.ordinal});
    }
    return;
  }
  sink_.file(fileEntry{e.node, &e.run, e.name, e.length, e.ordinal, &st, &linkTarget_, below},
             *this);
}

void walker::addDirectory(const entry &e, const struct stat *st) {
  // `st` is the entry's own status where it was looked at: its device decides whether it is
  // entered. The walk checks that the directory it opens is the one met here (whatOpened).
  if (st != nullptr && options_.oneFileSystem && st->st_dev != walk_.rootNode()->dev) return;
  makeRoom(nodes);
  makeRoom(children_);
  auto child = std::make_unique<dirNode>();
  child->parent = e.node;
  child->name = items_.copy(e.name, e.length);
  child->nameLength = static_cast<uint32_t>(e.length);
  child->depth = e.node->depth + 1;
  child->level = e.node->level + 1;
  child->ordinal = e.ordinal;
  child->dev = st != nullptr ? st->st_dev : e.node->dev;
  child->ino = st != nullptr ? st->st_ino : e.ino;
  walkItem item{{nullptr}, itemDir};
  item.child = child.get();
  e.run.items.push_back(items_, item);
  children_.push_back(child.get());
  nodes.push_back(std::move(child));
}
