// The rules for an entry: the excludes.
#include "walk/entry_rules.hpp"

#include <fnmatch.h>

// Matches entries against fnmatch patterns that stay in the caller's options, which must therefore
// outlive the rule.
excludeRule::excludeRule(const walkOptions &options) : patterns_(options.excludes) {
  for (const std::string &p : patterns_) {
    if (p.find('/') != std::string::npos) needsPath_ = true;
  }
}

bool excludeRule::excludes(const char *name, const std::string &path) const {
  for (const std::string &p : patterns_) {
    if (::fnmatch(p.c_str(), name, 0) == 0) return true;
    if (needsPath_ && ::fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
  }
  return false;
}
