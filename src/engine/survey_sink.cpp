// A survey's aggregates, one walker thread's share.
#include "engine/survey_sink.hpp"

#include <algorithm>

#include "walk/entry_rules.hpp"

bool largerFirst(const largeFile &a, const largeFile &b) {
  if (a.size != b.size) return a.size > b.size;
  return before(a.at, b.at);
}

bool entersLargest(const std::vector<largeFile> &heap, size_t top, int64_t size, walkPlace at) {
  if (heap.size() < top) return true;
  const largeFile &last = heap.front();
  if (size != last.size) return size > last.size;
  return before(at, last.at);
}

void offerLargest(std::vector<largeFile> &heap, size_t top, largeFile &&candidate) {
  if (heap.size() < top) {
    heap.push_back(std::move(candidate));
    std::push_heap(heap.begin(), heap.end(), largerFirst);
    return;
  }
  std::pop_heap(heap.begin(), heap.end(), largerFirst);
  heap.back() = std::move(candidate);
  std::push_heap(heap.begin(), heap.end(), largerFirst);
}

largeFile *entryOf(std::vector<largeFile> &files, const std::string &name) {
  for (largeFile &f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void surveySink::offerNamed(int64_t size, walkPlace at, std::string &&name, bool viaLink) {
  if (largeFile *f = entryOf(largest, name)) {
    ++f->records;
    if (before(at, f->at)) {  // its first place moves up: the heap's order may change
      f->at = at;
      std::make_heap(largest.begin(), largest.end(), largerFirst);
    }
    return;
  }
  if (largeFile *f = entryOf(tied, name)) {
    ++f->records;
    if (before(at, f->at)) f->at = at;
    return;
  }
  if (!entersLargest(largest, top_, size, at)) {
    // Behind the last at its size, but a name that another sink meets first may still come in.
    if (size == largest.front().size) tied.push_back(largeFile{size, at, std::move(name)});
    return;
  }
  linkNames += viaLink;
  const bool full = largest.size() == top_;
  largeFile last = full ? largest.front() : largeFile{};
  offerLargest(largest, top_, largeFile{size, at, std::move(name)});
  if (!full) return;
  // The name put out keeps its records while it ties with the new last; the tied smaller than
  // the new last can no longer come in.
  const int64_t floor = largest.front().size;
  tied.erase(
      std::remove_if(tied.begin(), tied.end(), [&](const largeFile &f) { return f.size < floor; }),
      tied.end());
  if (last.size == floor) tied.push_back(std::move(last));
}

void surveySink::file(const fileEntry &f, dirPaths &paths) {
  const walkPlace at{f.node, f.ordinal};
  const int64_t size = sizeOf(options_, *f.st);
  const auto name = [&] {
    if (f.target != nullptr) return *f.target;
    std::string path = paths.pathOf(f.node);
    path.append(f.name, f.length);
    return path;
  };
  if (f.target != nullptr && !options_.countLinks) {
    // A link to a file in the tree adds nothing: the file counts where it is. One to a file
    // outside counts once, with the other names of that file.
    if (f.targetBelow) return;
    linked.push_back(linkedFile{f.st->st_dev, f.st->st_ino, f.node, at, size, name()});
    return;
  }
  if (mayBeLinkedElsewhere(options_, *f.st)) {
    linked.push_back(linkedFile{f.st->st_dev, f.st->st_ino, f.node, at, size, name()});
    return;
  }
  count(f.node, f.run, at, size, f.target != nullptr, name);
}

void surveySink::failed(const walkFailure &f, dirPaths &paths) {
  std::string path = paths.pathOf(f.node);
  if (f.name != nullptr) {
    path.append(f.name, f.length);
  } else if (!path.empty()) {
    path.pop_back();  // the directory itself: no "/" at the end
  }
  failures.push_back(failureSeen{f.at, std::move(path), f.error, f.kind});
}

void surveySink::unlisted(dirNode *node) { frontier.push_back(node); }
