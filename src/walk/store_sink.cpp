// The store's sink: a record for each file.
#include "walk/store_sink.hpp"

#include <cstring>

#include "sys/make_room.hpp"

void storeSink::file(const fileEntry &f, dirPaths &paths) {
  const char *stored;
  if (f.target == nullptr) {
    // A file reached through real directories is named by its path below the root.
    const std::string &dir = paths.pathOf(f.node);
    char *name = names.take(dir.size() + f.length + 1);
    std::memcpy(name, dir.data(), dir.size());
    std::memcpy(name + dir.size(), f.name, f.length + 1);
    stored = name;
  } else {
    // A link to a regular file is named after its target, relative to the canonical root.
    stored = names.copy(f.target->data(), f.target->size());
  }
  f.run->items.push_back(items_, walkItem{{stored}, f.st->st_size});
  ++f.run->records;
  ++records;
}

entrySink &storeSinks::make() {
  makeRoom(sinks_);
  sinks_.push_back(std::make_unique<storeSink>());
  return *sinks_.back();
}
