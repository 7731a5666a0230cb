// What a walk makes of the entries it meets: the store's records, or a survey's aggregates. Each
// walker thread feeds a sink of its own, so a sink needs no lock.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "walk/walk_place.hpp"
#include "walk/walk_tree.hpp"

// A directory's path below the root, ending in "/" (empty for the root), as the walker that
// met an entry of it knows it.
class dirPaths {
 public:
  virtual const std::string &pathOf(const dirNode *node) = 0;

 protected:
  ~dirPaths() = default;
};

// A file the walk counts: a regular file, or a link to one that the walk follows.
struct fileEntry {
  dirNode *node;  // the directory that lists it
  entryRun *run;  // the run of that listing it is in
  const char *name;
  size_t length;
  uint64_t ordinal;       // its place in the listing
  const struct stat *st;  // its status; a followed link's target's
  // A followed link: the target's name below the root (or out of it, through ".."), and
  // whether it stays below the root. Null for a file met as itself.
  const std::string *target;
  bool targetBelow;
};

// What failed, for a walk that carries on past its failures.
enum class failureKind : uint8_t {
  open,     // a directory could not be opened
  read,     // a directory could not be listed to its end
  entry,    // an entry could not be measured
  changed,  // a directory was not the one its listing named, and was not entered
};
struct walkFailure {
  walkPlace at;         // where it comes in walk order
  const dirNode *node;  // the directory it happened in, or the directory itself
  const char *name;     // the entry's name, for an entry; null for the directory itself
  size_t length;
  int error;  // errno; 0 for `changed`
  failureKind kind;
};

class entrySink {
 public:
  virtual ~entrySink() = default;
  // Counts a file; throws std::bad_alloc.
  virtual void file(const fileEntry &f, dirPaths &paths) = 0;
  // A failure of a walk that carries on past it; throws std::bad_alloc.
  virtual void failed(const walkFailure &, dirPaths &) {}
  // A directory that a walk whose budget ran out leaves unlisted; throws std::bad_alloc.
  virtual void unlisted(dirNode *) {}
};

// Makes a sink for each walker of a walk, and keeps it for as long as the walk's results last.
class sinkMaker {
 public:
  // Throws std::bad_alloc.
  virtual entrySink &make() = 0;

 protected:
  ~sinkMaker() = default;
};
