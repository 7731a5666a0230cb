// The walk's shared state: its first task and the sharing of long listings.
#include "walk/walk_context.hpp"

walkContext::walkContext(int rootFd, const char *rootPath, dirNode *rootNode, bool mayGoWide,
                         const walkOptions &options)
    : rootFd_(rootFd),
      rootNode_(rootNode),
      mayGoWide_(mayGoWide),
      options_(options),
      excludes_(options),
      links_(rootFd, rootPath) {
  tasks_.seed(task{rootNode, nullptr});
}

bool walkContext::startShare() {
  if (!mayGoWide_) return false;
  if (sharing_.fetch_add(1, std::memory_order_relaxed) < maxShared) return true;
  sharing_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}
