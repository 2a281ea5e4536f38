// Monotonic milliseconds for the peers' bounded waits, and thread CPU time
// for the tests that show a wait does not spin.
#pragma once
#include <time.h>

#include <cstdint>

namespace peers {

inline int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// CPU time the calling thread has used: a wait that spins shows here.
inline int64_t ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What is left until end, never below 0: a poll timeout.
inline int RemainingMs(int64_t end) {
  const int64_t left = end - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace peers
