// Monotonic milliseconds for the peers' bounded waits.
#pragma once
#include <time.h>

#include <cstdint>

namespace peers {

inline int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What is left until end, never below 0: a poll timeout.
inline int RemainingMs(int64_t end) {
  const int64_t left = end - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace peers
