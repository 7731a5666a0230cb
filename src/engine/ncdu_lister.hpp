// One thread's share of the export: a directory opened from its parent's held descriptor or
// below the root, by no link, checked to be the one its parent listed, listed whole, and each
// entry measured by the survey's rules into the listing's text, or a part of a long one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ncdu_held_dir.hpp"
#include "engine/ncdu_listing.hpp"
#include "walk/dir_cache.hpp"
#include "walk/entry_rules.hpp"
#include "walk/link_target.hpp"
#include "walk/walk_options.hpp"
#include "walk/walk_tree.hpp"

// What every lister of one export shares, unchanged for its length but for the count of held
// descriptors.
struct ncduTree {
  const walkOptions &options;
  const excludeRule excludes;
  const int rootFd;
  const char *rootPath;  // as the caller gave it, for a system that cannot name descriptors
  const dev_t rootDev;
  heldDirs &held;
};

// The duties of the thread that lists, looked at before each entry and each read of a listing:
// true when the export stops, and the listing is of no use.
class ncduRole {
 public:
  virtual bool stops() = 0;

 protected:
  ~ncduRole() = default;
};

class ncduLister {
 public:
  explicit ncduLister(const ncduTree &tree);
  ncduLister(const ncduLister &) = delete;
  ncduLister &operator=(const ncduLister &) = delete;

  // Lists the job's directory, or measures its part, and lets its parent's descriptor go.
  // Returns its listing, with the jobs of its subdirectories in `children` in walk order, and
  // after them those of a long listing's later parts; null when `role` stopped it first. Throws
  // std::bad_alloc.
  std::unique_ptr<ncduListing> list(ncduJob &job, ncduRole &role,
                                    std::vector<std::unique_ptr<ncduJob>> &children);

 private:
  // Opens the job's directory; -1 with `error` set (0 for one that was replaced since it was
  // listed).
  fdOwner open(ncduJob &job, int &error);
  // Reads the whole listing on `fd` into names_; false when `role` stopped it.
  bool read(int fd, ncduRole &role, int &readError);
  // Measures the entries of `names` into the listing; false when `role` stopped it.
  bool measure(const ncduJob &job, int fd, const std::string &names, ncduRole &role);
  // Ends the listing's last piece, and its array when it is the last part; gives its
  // subdirectories' jobs their slots.
  void close(const ncduJob &job, bool last, int readError);
  // Cuts a long listing in names_ into parts after its first, each a job in `parts`, once its
  // descriptor (`own`, or the root's in `self`) is held in `self` for them. Returns where the
  // first part ends in names_: its end, for a listing measured whole.
  size_t split(const ncduJob &job, fdOwner &own, parentFd &self, int readError,
               std::vector<std::unique_ptr<ncduJob>> &parts);
  void lookAt(const ncduJob &job, int dirFd, unsigned char type, const char *name, size_t length);
  void link(const ncduJob &job, int dirFd, const char *name, size_t length);
  void file(const ncduJob &job, const char *name, size_t length, const struct stat &st,
            bool followed);
  void directory(const ncduJob &job, const char *name, size_t length, const struct stat &st);
  void item(const char *name, size_t length);
  void devIfNew(dev_t dev, dev_t parentDev);
  void notRegular(const char *name, size_t length);
  void unreadable(const char *name, size_t length);
  void failed(const ncduJob &job, const char *name, size_t length, int error);
  // Hands the directory's descriptor to its subdirectories' jobs: the root's or one held for
  // its parts (`dir`), or else `fd`, when it may be held.
  void share(const parentFd &dir, fdOwner &fd, std::vector<std::unique_ptr<ncduJob>> &children);

  const ncduTree &tree_;
  linkNamer links_;
  dirNode rootNode_;
  dirCache reopens_;  // only for opens below the root, emptied after each
  std::unique_ptr<char[]> buffer_;
  std::string names_;                 // the listing read: each entry's d_type, its name, a NUL
  std::vector<size_t> starts_;        // where each part of a long one begins in it
  std::vector<uint32_t> childOrder_;  // the place in walk order its subdirectories' go below
  std::string name_;
  std::string entryPath_;
  std::string linkTarget_;
  ncduListing *out_ = nullptr;                       // the listing being made
  std::vector<std::unique_ptr<ncduJob>> *children_;  // and its subdirectories' jobs
};
