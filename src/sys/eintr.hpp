// A system call made again for as long as a signal interrupts it.
#pragma once

#include <cerrno>

// Runs `call` until it succeeds or fails with another error than EINTR; returns its last result.
template <class Call>
auto retryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}
