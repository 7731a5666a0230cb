// Counting a large regular file from mappings of the page cache.
#pragma once

#include <cstdint>

#include "lines/line_tally.hpp"
#include "threads/poller.hpp"

// Files from this size on are counted from mappings: smaller ones are cheaper to read.
constexpr uint64_t mappedFrom = uint64_t{4} << 20;

// Counts [tally.offset, size) of `fd` through mappings, on several threads when the file is large
// and CPUs are free. Leaves `tally` where the mapped count got to, in order: at the file's new
// end if it shrank, or where a mapping failed or the call was stopped.
void countMapped(int fd, uint64_t size, lineTally &tally, poller &poll);
