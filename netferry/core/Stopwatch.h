// A stopwatch of whole seconds, owned by the run, the session or the task
// that times something with it (a wait's NETTIMEOUT, a file's speed, a
// polling interval). It reads the time of day, as the progress fields and
// log lines always counted, so a run across midnight counts on.
#pragma once
#include <atomic>
#include <cstdint>

class TStopwatch {
 public:
  // Started at its creation.
  TStopwatch() { Start(); }
  void Start();
  // Whole seconds since the last start.
  int32_t Seconds() const;

 private:
  // Hundredths of the day at the start; atomic, since a polling stopwatch
  // is restarted by the window's thread and read by the polling task.
  std::atomic<int32_t> start_{0};
};
