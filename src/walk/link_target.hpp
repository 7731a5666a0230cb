// The names of links: where a link inside the walked tree leads, resolved component by component
// from the root's descriptor as realpath would resolve it, so that while the target stays below
// the root no path above the root is ever read; and the target's name relative to the root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The resolved target of a link.
struct linkTarget {
  bool belowRoot;    // true: `path` is relative to the root; false: `path` is absolute
  std::string path;  // canonical, components joined with "/"
};

// Resolves the link `name` in the directory whose path below the root is `dirPath` (real
// directories, each component followed by "/"), with the tree open on `rootFd`. A target that
// leaves the root (an absolute link, or ".." past the root) goes on from `canonicalRoot()`,
// the root's canonical absolute path, asked for only then. Returns a scan status (an error of
// the system's as -3 or -4); throws std::bad_alloc.
int32_t resolveLink(int rootFd, std::string_view dirPath, const char *name,
                    const std::function<int32_t(std::string &)> &canonicalRoot, linkTarget &out);

// Names the targets of one walk's links, from the root's descriptor.
class linkNamer {
 public:
  // `rootPath` is the caller's text, used only where the system cannot name a descriptor's
  // directory (no /proc), and read only here.
  linkNamer(int rootFd, const char *rootPath);

  // The name of the target of link `name` in the directory whose path below the root is
  // `dirPath`: the target's canonical path relative to the canonical root. Neither the working
  // directory nor a rename above the root changes it. Returns a status; throws std::bad_alloc.
  // `below` is set to whether the target lies below the root, however the link names it.
  int32_t name(const std::string &dirPath, const char *name, std::string &out, bool &below);

 private:
  int32_t canonicalRoot(std::string &out) const;

  const int rootFd_;
  bool viaProc_ = false;  // the system names descriptors' directories in /proc/self/fd
  int32_t canonicalStatus_ = 0;
  std::string canonical_;
};
