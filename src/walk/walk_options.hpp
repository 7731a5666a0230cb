// What a walk makes of the entries it meets, as one set of options from the binding down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct walkOptions {
  // A link to a regular file counts under its target's name; links to anything else are
  // passed over. Without it, links are passed over.
  bool followLinks = true;
  // Each hard link of a file counts; without it, a file counts once by device and inode, at
  // its first place in walk order.
  bool countLinks = true;
  // A file's size is its allocated blocks (st_blocks × 512), not its length.
  bool diskUsage = false;
  // Directories on another file system than the root's are not entered.
  bool oneFileSystem = false;
  // A failure is named and the walk goes on past it, a directory that permission keeps closed
  // included; without it, the first failure ends the walk and such a directory is passed over.
  bool carryOn = false;
  // Each directory is checked, once opened, to be the one its parent listed (its device and
  // inode); one that is not is never entered. Needed for oneFileSystem and for frontiers.
  bool checkDirs = false;
  // Globs: an entry whose name, or whose path below the root, matches one is left out.
  std::vector<std::string> excludes;

  // The store's rules: the walk of populate_data.
  static walkOptions store() { return walkOptions{}; }
};
