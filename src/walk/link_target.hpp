// Where a link inside the walked tree leads: resolved component by component from the root's
// descriptor, as realpath would resolve it, so that while the target stays below the root no
// path above the root is ever read.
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
