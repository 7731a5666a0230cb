// The store's sink: each file a record named by its path below the root, and each link to a file
// a record named after its target.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "walk/block_writer.hpp"
#include "walk/entry_sink.hpp"

class storeSink : public entrySink {
 public:
  void file(const fileEntry &f, dirPaths &paths) override;

  blockWriter names;  // the records' names, for the store
  size_t records = 0;

 private:
  blockWriter items_;  // the records' items in their runs
};

// One store sink for each walker.
class storeSinks : public sinkMaker {
 public:
  entrySink &make() override;
  const std::vector<std::unique_ptr<storeSink>> &all() const { return sinks_; }

 private:
  std::vector<std::unique_ptr<storeSink>> sinks_;
};
