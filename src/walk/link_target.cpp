// Resolving a link's target from the root's descriptor, one component at a time.
#include "walk/link_target.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "status.hpp"

namespace {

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
    if (++links > maxLinks) return scanFsError;  // a loop, as the system would say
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
