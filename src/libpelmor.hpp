// The module's interface: the record type and the flat operations of the file metadata store and
// the line counter. Plain integers and text pointers only; no exceptions escape.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.hpp"
#include "threads/poller.hpp"

// One scanned file: its name relative to the scanned root, a NUL-terminated byte string that
// the store owns until the next scan, and its size in bytes.
struct fileStructure {
  const char *name;
  int64_t size;
};

// Empties the store and walks `root` on every CPU the process may use, recording every regular
// file below it. Returns 0 when the walk completed, -1 when the root does not exist (or is null),
// -2 when it is not a directory, -3 when a file-system error ended the walk and -4 when any other
// failure (exhausted memory) did; -3 and -4 keep the records made so far. `interrupt` runs on the
// calling thread at short intervals; when it asks to stop, the walk ends and scanInterrupted is
// returned, with the store holding the first records of the walk, at most 65,536, with their index.
int32_t populateData(const char *root, const interruptCheck &interrupt = {});

// Returns the number of records.
int32_t getFileCount();

// The sum of all sizes, exact: high * 2**64 + low.
struct byteTotal {
  uint64_t high;
  uint64_t low;
};

// Returns the sum of all sizes, 0 for an empty store.
byteTotal getTotalBytes();

// Returns the largest size, -1 for an empty store.
int64_t maxFile();

// Returns the name of the record at `index`, owned by the store; null when out of range.
const char *getFileName(int32_t index);

// Returns the size of the record at `index`; -1 when out of range.
int64_t getFileSize(int32_t index);

// Returns the first record, null for an empty store; writes the count through `count` if not null.
const fileStructure *getFiles(int32_t *count);

// Returns the size indexed under exactly `name`; -3 when `name` is null or not indexed.
int64_t searchFile(const char *name);

// Sort the records in place, on every CPU the process may use: by ascending size (equal sizes end
// in no fixed order), and by name (bytes compared as unsigned values, shorter prefix first).
// `interrupt` runs on the calling thread at short intervals; when it asks to stop, the sort ends
// early and false is returned, with every record still in the store, in no particular order.
bool sortFileOnByte(const interruptCheck &interrupt = {});
bool sortFileOnName(const interruptCheck &interrupt = {});

// Returns whether NUL-terminated name `a` sorts strictly before `b` in the order of
// sortFileOnName: bytes as unsigned values, the shorter first where one is a prefix of the other.
bool nameLess(const char *a, const char *b);

// Returns the number of lines in the file at `path`: its '\n' bytes, plus one when it is not
// empty and does not end with '\n'. Returns -1 when the file cannot be opened (or `path` is
// null); a read error ends the count, which then covers the bytes read so far.
// On several CPUs for a large file. `interrupt` runs on the calling thread at short
// intervals, also while it waits for a pipe or a terminal; when it asks to stop, the count
// ends and lineInterrupted is returned. Never touches the store.
intptr_t lineCount(const char *path, const interruptCheck &interrupt = {});
