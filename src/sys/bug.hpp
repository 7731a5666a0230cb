// Impossible states fail loudly: a message that starts "BUG:" on stderr, and the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Writes "BUG: <what>" and aborts. Safe in a signal handler: write() and abort() only.
[[noreturn]] inline void failBug(const char *what) noexcept {
  static const char prefix[] = "BUG: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}
