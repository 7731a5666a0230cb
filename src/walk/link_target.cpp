// Naming links: a target resolved from the root's descriptor, one component at a time, and
// named relative to the canonical root.
#include "walk/link_target.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "status.hpp"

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

constexpr int maxLinks = 40;  // links followed for one target, as the system allows

// Appends the components of `path` to `out` in reverse, so that the first is taken first.
void pushReversed(std::string_view path, std::vector<std::string> &out) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) out.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

std::string joined(const std::vector<std::string> &parts, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

int32_t resolveLink(int rootFd, std::string_view dirPath, const char *name,
                    const std::function<int32_t(std::string &)> &canonicalRoot, linkTarget &out) {
  std::vector<std::string> reached;  // resolved components: below the root, or from "/"
  bool below = true;
  std::vector<std::string> pending;  // still to resolve, the next one last
  pending.emplace_back(name);
  pushReversed(dirPath, reached);
  std::vector<std::string>(reached.rbegin(), reached.rend()).swap(reached);
  int links = 0;
  std::vector<char> text(PATH_MAX);
  std::string at;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (below && reached.empty()) {
        // Past the root: from here on, absolute paths.
        std::string root;
        const int32_t status = canonicalRoot(root);
        if (status != scanOk) return status;
        below = false;
        pushReversed(root, reached);
        std::vector<std::string>(reached.rbegin(), reached.rend()).swap(reached);
      }
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    reached.push_back(part);
    at = joined(reached, !below);
    const int base = below ? rootFd : AT_FDCWD;
    struct stat st;
    if (::fstatat(base, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return statusOfErrno(errno);
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > maxLinks) {  // a loop, as the system would say
      errno = ELOOP;
      return scanFsError;
    }
    ssize_t n;
    while ((n = ::readlinkat(base, at.c_str(), text.data(), text.size())) >= 0 &&
           static_cast<size_t>(n) == text.size()) {
      text.resize(text.size() * 2);
    }
    if (n < 0) return statusOfErrno(errno);
    const std::string_view target(text.data(), static_cast<size_t>(n));
    reached.pop_back();
    if (!target.empty() && target[0] == '/') {
      below = false;
      reached.clear();
    }
    pushReversed(target, pending);
  }
  out.belowRoot = below;
  out.path = joined(reached, !below);
  return scanOk;
}

linkNamer::linkNamer(int rootFd, const char *rootPath) : rootFd_(rootFd) {
  std::string probe;
  viaProc_ = pathOfFd(rootFd_, probe);
  if (!viaProc_) {
    // No names for descriptors: the root's path as the caller gave it has to do, taken now,
    // before anything can change the working directory.
    const cPath canonical(::realpath(rootPath, nullptr), &std::free);
    canonicalStatus_ = canonical ? scanOk : statusOfErrno(errno);
    if (canonical) canonical_ = canonical.get();
  }
}

int32_t linkNamer::canonicalRoot(std::string &out) const {
  if (!viaProc_) {
    out = canonical_;
    return canonicalStatus_;
  }
  return pathOfFd(rootFd_, out) ? scanOk : statusOfErrno(errno);
}

int32_t linkNamer::name(const std::string &dirPath, const char *name, std::string &out,
                        bool &below) {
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
    below = target.belowRoot;
    if (target.belowRoot) {
      out = std::move(target.path);
      return scanOk;
    }
    std::string rootNow;
    status = canonicalRoot(rootNow);
    if (status != scanOk) return status;
    if (rootThen.empty() || rootThen == rootNow) {
      out = relativeTo(target.path, rootNow);
      // An absolute link may lead back into the tree: it is below the root all the same.
      below = out != ".." && out.compare(0, 3, "../") != 0;
      return scanOk;
    }
  }
  return scanFsError;
}
