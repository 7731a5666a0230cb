// The survey's walk: the root opened once, one walk on every CPU, and its sinks added up.
#include "engine/survey_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "status.hpp"
#include "sys/eintr.hpp"
#include "sys/fd_owner.hpp"
#include "sys/make_room.hpp"
#include "threads/cpus.hpp"
#include "walk/block_writer.hpp"
#include "walk/walk_context.hpp"
#include "walk/walk_crew.hpp"
#include "walk/walk_tree.hpp"

namespace {

class surveySinks : public sinkMaker {
 public:
  surveySinks(const walkOptions &options, size_t top, surveyProgress *progress)
      : options_(options), top_(top), progress_(progress) {}
  entrySink &make() override {
    makeRoom(sinks);
    sinks.push_back(std::make_unique<surveySink>(options_, top_, progress_));
    return *sinks.back();
  }
  std::vector<std::unique_ptr<surveySink>> sinks;

 private:
  const walkOptions &options_;
  const size_t top_;
  surveyProgress *const progress_;
};

// The path of `node` below the root, no "/" at the end.
std::string pathOfNode(const dirNode *node) {
  std::vector<const dirNode *> chain;
  for (const dirNode *d = node; d->parent != nullptr; d = d->parent) chain.push_back(d);
  std::string path;
  for (size_t i = chain.size(); i-- > 0;) {
    path.append(chain[i]->name, chain[i]->nameLength);
    if (i > 0) path.push_back('/');
  }
  return path;
}

uint32_t componentsOf(const std::string &path) {
  uint32_t n = 0;
  bool inName = false;
  for (const char c : path) {
    if (c != '/' && !inName) ++n;
    inName = c != '/';
  }
  return n;
}

// The subdirectories of `node`, in listing order.
template <class Visit>
void forChildren(const dirNode *node, Visit &&visit) {
  for (const auto &run : node->runs) {
    itemList::reader items(run->items);
    while (const walkItem *item = items.next()) {
      if (item->size == itemDir) visit(item->child);
    }
  }
}

// A root that is not a directory to walk: a file is its own survey.
int32_t surveyNonDirectory(const surveyRequest &request, int openError, surveyResult &out) {
  struct stat st;
  if (::stat(request.root.c_str(), &st) != 0) {
    if (isAbsent(errno)) {
      out.root = surveyResult::rootKind::missing;
    } else {
      out.root = surveyResult::rootKind::failed;
      out.failures.push_back(failureSeen{walkPlace{nullptr, 0}, "", errno, failureKind::open});
    }
    return scanOk;
  }
  if (S_ISDIR(st.st_mode)) {
    out.root = surveyResult::rootKind::failed;
    out.failures.push_back(failureSeen{walkPlace{nullptr, 0}, "", openError, failureKind::open});
    return scanOk;
  }
  if (!S_ISREG(st.st_mode)) {
    out.root = surveyResult::rootKind::other;
    return scanOk;
  }
  out.root = surveyResult::rootKind::file;
  const int64_t size = sizeOf(request.options, st);
  const uint64_t weight = static_cast<uint64_t>(size);
  out.files = 1;
  out.bytes.add(weight);
  out.maxSize = size;
  ++out.classes[sizeClass(weight)].files;
  out.classes[sizeClass(weight)].bytes.add(weight);
  const size_t slash = request.root.find_last_of('/', request.root.find_last_not_of('/'));
  std::string name = slash == std::string::npos ? request.root : request.root.substr(slash + 1);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  out.largest.push_back(largeFile{size, walkPlace{nullptr, 0}, std::move(name)});
  return scanOk;
}

// Adds up the sinks of a finished walk into `out`.
void gather(const surveyRequest &request, dirNode &root, std::vector<dirNode *> &nodes,
            surveySinks &sinks, const walkOptions &options, surveyResult &out) {
  // Each directory's own files, from its runs.
  for (dirNode *n : nodes) {
    n->subtree = 0;
    n->subtreeBytes = wideSum{};
    for (const auto &run : n->runs) {
      n->subtree += run->records;
      n->subtreeBytes.add(run->bytes);
    }
  }
  // A file with other names counts at the first of them in walk order.
  surveySink linked(options, request.top);
  std::vector<linkedFile> all;
  for (const auto &s : sinks.sinks) {
    for (linkedFile &f : s->linked) all.push_back(std::move(f));
  }
  std::sort(all.begin(), all.end(), [](const linkedFile &a, const linkedFile &b) {
    if (a.dev != b.dev) return a.dev < b.dev;
    if (a.ino != b.ino) return a.ino < b.ino;
    return before(a.at, b.at);
  });
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].dev == all[i - 1].dev && all[i].ino == all[i - 1].ino) continue;
    linked.count(all[i].node, nullptr, all[i].at, all[i].size, true, [&] { return all[i].name; });
  }
  // The totals.
  std::vector<largeFile> largest;
  const auto add = [&](surveySink &s) {
    out.files += s.files;
    out.bytes.add(s.bytes);
    out.maxSize = std::max(out.maxSize, s.maxSize);
    for (size_t k = 0; k < sizeClasses; ++k) {
      out.classes[k].files += s.classes[k].files;
      out.classes[k].bytes.add(s.classes[k].bytes);
    }
    for (largeFile &f : s.largest) largest.push_back(std::move(f));
    for (largeFile &f : s.tied) largest.push_back(std::move(f));
    for (failureSeen &f : s.failures) out.failures.push_back(std::move(f));
  };
  for (const auto &s : sinks.sinks) add(*s);
  add(linked);
  // One entry a name, as each sink made it: the records of a name that several sinks met add up.
  std::sort(largest.begin(), largest.end(),
            [](const largeFile &a, const largeFile &b) { return a.name < b.name; });
  size_t kept = 0;
  for (size_t i = 0; i < largest.size(); ++i) {
    if (kept > 0 && largest[kept - 1].name == largest[i].name) {
      largeFile &first = largest[kept - 1];
      first.records += largest[i].records;
      if (before(largest[i].at, first.at)) first.at = largest[i].at;
      continue;
    }
    if (kept != i) largest[kept] = std::move(largest[i]);
    ++kept;
  }
  largest.resize(kept);
  std::sort(largest.begin(), largest.end(), largerFirst);
  if (largest.size() > request.top) largest.resize(request.top);
  out.largest = std::move(largest);
  std::stable_sort(out.failures.begin(), out.failures.end(),
                   [](const failureSeen &a, const failureSeen &b) { return before(a.at, b.at); });

  // The frontier, in walk order.
  std::vector<dirNode *> frontier;
  for (const auto &s : sinks.sinks)
    frontier.insert(frontier.end(), s->frontier.begin(), s->frontier.end());
  std::sort(frontier.begin(), frontier.end(), [](const dirNode *a, const dirNode *b) {
    return before(walkPlace{a->parent, a->ordinal}, walkPlace{b->parent, b->ordinal});
  });
  for (const dirNode *n : frontier)
    out.frontier.push_back(frontierDir{pathOfNode(n), n->dev, n->ino});

  // Each directory's subtree: the deepest first, so that each is whole before its parent takes it.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const dirNode *a, const dirNode *b) { return a->depth > b->depth; });
  for (dirNode *n : nodes) {
    if (n->parent == nullptr) continue;
    n->parent->subtree += n->subtree;
    n->parent->subtreeBytes.add(n->subtreeBytes);
  }

  // The directories down to the depth, in walk order.
  const bool fromRoot = request.starts.empty();
  std::vector<const dirNode *> stack{&root};
  while (!stack.empty()) {
    const dirNode *n = stack.back();
    stack.pop_back();
    if (n->elsewhere) continue;
    if ((n == &root && fromRoot) || (n != &root && (n->level <= request.depth || n->start))) {
      surveyResult::dirRow row{n == &root ? std::string() : pathOfNode(n),
                               n->level,
                               n->subtree,
                               n->subtreeBytes,
                               n->subtree,
                               n->subtreeBytes};
      forChildren(n, [&](const dirNode *child) {
        row.ownFiles -= child->subtree;
        row.ownBytes.subtract(child->subtreeBytes);
      });
      out.dirs.push_back(std::move(row));
    }
    if (n != &root && n->level >= request.depth) continue;
    const size_t mark = stack.size();
    forChildren(n, [&](const dirNode *child) { stack.push_back(child); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

}  // namespace

int32_t surveyWalk(const surveyRequest &request, const interruptCheck &interrupt,
                   surveyResult &out) {
  poller poll(interrupt);
  fdOwner rootFd(retryOnEintr(
      [&] { return ::open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (rootFd.get() < 0) return surveyNonDirectory(request, errno, out);
  struct stat st;
  if (::fstat(rootFd.get(), &st) != 0) {
    out.root = surveyResult::rootKind::failed;
    out.failures.push_back(failureSeen{walkPlace{nullptr, 0}, "", errno, failureKind::open});
    return scanOk;
  }
  walkOptions options = request.options;
  options.carryOn = true;    // every failure named, and the walk goes on
  options.checkDirs = true;  // and no directory entered but the one its parent listed
  const unsigned cpus = usableCpus();
  int32_t status = scanOk;
  try {
    dirNode root;
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    walkContext walk(rootFd.get(), request.root.c_str(), &root, cpus > 1, options);
    // A walk from a frontier starts at its directories, each below the root by its whole path.
    std::vector<std::unique_ptr<dirNode>> starts;
    std::vector<dirNode *> startList;
    blockWriter arena;
    if (!request.starts.empty()) {
      root.runs.push_back(std::make_unique<entryRun>(0));
      for (size_t i = 0; i < request.starts.size(); ++i) {
        const frontierDir &s = request.starts[i];
        auto node = std::make_unique<dirNode>();
        node->parent = &root;
        node->name = s.path.c_str();
        node->nameLength = static_cast<uint32_t>(s.path.size());
        node->depth = 1;
        node->level = componentsOf(s.path);
        node->ordinal = i;
        node->dev = s.dev;
        node->ino = s.ino;
        node->start = true;
        walkItem item{{nullptr}, itemDir};
        item.child = node.get();
        root.runs[0]->items.push_back(arena, item);
        startList.push_back(node.get());
        starts.push_back(std::move(node));
      }
      root.runs[0]->done = true;
      root.complete = true;
      walk.tasks().reseed(startList.data(), startList.size());
    }
    if (request.budgetNs >= 0) walk.setDeadline(nowNs() + request.budgetNs);
    surveySinks sinks(options, request.top, request.progress);
    walkCrew crew(walk, sinks, poll, cpus);
    crew.run();
    // A child forked during the walk: the workers' parts of the tree stayed in the parent.
    if (poll.workersLost() || poll.stopped()) return scanInterrupted;
    // Memory ran out in a task: what it held is missing.
    if (walk.failures().version() != 0) status = scanOtherError;
    std::vector<dirNode *> nodes{&root};
    nodes.insert(nodes.end(), startList.begin(), startList.end());
    for (const auto &w : crew.walkers()) {
      for (const auto &n : w->nodes) nodes.push_back(n.get());
    }
    gather(request, root, nodes, sinks, options, out);
  } catch (const std::bad_alloc &) {
    return scanOtherError;
  }
  return status;
}
