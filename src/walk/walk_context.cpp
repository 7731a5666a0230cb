// The walk's shared state: shared listings and the naming of links.
#include "walk/walk_context.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "walk/link_target.hpp"

namespace {

// Splits a canonical absolute path into its components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    const size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.emplace_back(path.data() + i, end - i);
    i = end + 1;
  }
  return out;
}

// The lexical relative form of canonical path `target` against canonical directory `base`:
// one ".." for each component of base past the common ones, then the rest of target.
std::string relativeTo(std::string_view target, std::string_view base) {
  const std::vector<std::string_view> t = components(target), b = components(base);
  size_t common = 0;
  while (common < t.size() && common < b.size() && t[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += "../";
  for (size_t i = common; i < t.size(); ++i) {
    out.append(t[i]);
    if (i + 1 < t.size()) out.push_back('/');
  }
  return out;
}

// The canonical path of the directory open on `fd`, as the system names it now; false with
// errno set when it cannot (no /proc, or the directory was removed).
bool pathOfFd(int fd, std::string &out) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      out.assign(buffer.data(), static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  static constexpr std::string_view deleted = " (deleted)";
  if (out.empty() || out[0] != '/' ||
      (out.size() >= deleted.size() &&
       out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

using cPath = std::unique_ptr<char, decltype(&std::free)>;

}  // namespace

walkContext::walkContext(int rootFd, const char *rootPath, dirNode *rootNode, bool mayGoWide)
    : rootFd_(rootFd), rootPath_(rootPath), rootNode_(rootNode), mayGoWide_(mayGoWide) {
  tasks_.seed(task{rootNode, nullptr});
  std::string probe;
  viaProc_ = pathOfFd(rootFd_, probe);
  if (!viaProc_) {
    // No names for descriptors: the root's path as the caller gave it has to do, taken now,
    // before anything can change the working directory.
    const cPath canonical(::realpath(rootPath_, nullptr), &std::free);
    canonicalStatus_ = canonical ? scanOk : statusOfErrno(errno);
    if (canonical) canonical_ = canonical.get();
  }
}

bool walkContext::startShare() {
  if (!mayGoWide_) return false;
  if (sharing_.fetch_add(1, std::memory_order_relaxed) < maxShared) return true;
  sharing_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

int32_t walkContext::canonicalRoot(std::string &out) const {
  if (!viaProc_) {
    out = canonical_;
    return canonicalStatus_;
  }
  return pathOfFd(rootFd_, out) ? scanOk : statusOfErrno(errno);
}

int32_t walkContext::linkName(const std::string &dirPath, const char *name, std::string &out) {
  // A target that leaves the root is named against the root's path, which a rename above the
  // root changes: when it changed while the target was resolved, resolve it again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string rootThen;
    const auto root = [&](std::string &path) {
      const int32_t status = canonicalRoot(path);
      rootThen = path;
      return status;
    };
    linkTarget target;
    int32_t status = resolveLink(rootFd_, dirPath, name, root, target);
    if (status != scanOk) return status;
    if (target.belowRoot) {
      out = std::move(target.path);
      return scanOk;
    }
    std::string rootNow;
    status = canonicalRoot(rootNow);
    if (status != scanOk) return status;
    if (rootThen.empty() || rootThen == rootNow) {
      out = relativeTo(target.path, rootNow);
      return scanOk;
    }
  }
  return scanFsError;
}
