// The rules for an entry, stated once: which listed names are entries, which entries are left
// out, and what a file weighs.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "walk/walk_options.hpp"

// "." and ".." are the listing's own, not entries.
inline bool isDotName(const char *name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The excludes of one walk, matched against an entry's name and its path below the root.
class excludeRule {
 public:
  explicit excludeRule(const walkOptions &options);
  bool any() const { return !patterns_.empty(); }
  // Whether some pattern asks for the entry's path, not only its name.
  bool needsPath() const { return needsPath_; }
  // `name` is the entry's name; `path` its path below the root, when needsPath().
  bool excludes(const char *name, const std::string &path) const;

 private:
  const std::vector<std::string> &patterns_;
  bool needsPath_ = false;
};

// What a regular file counts for: its length, or its blocks on the disk.
inline int64_t sizeOf(const walkOptions &options, const struct stat &st) {
  return options.diskUsage ? static_cast<int64_t>(st.st_blocks) * 512 : st.st_size;
}

// Whether a file may have other names that count once with it.
inline bool mayBeLinkedElsewhere(const walkOptions &options, const struct stat &st) {
  return !options.countLinks && st.st_nlink > 1;
}
