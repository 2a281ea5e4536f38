// Which tasks run and whether the program is closing: the flags that the
// tasks, their handlers, the polling task and the run's outcome all read.
#pragma once
#include <atomic>

// StopRequested is the dial-up module's (DialUp.h).
extern std::atomic<bool> SendRunning;
extern std::atomic<bool> GetRunning;
extern std::atomic<bool> Dialing;
extern std::atomic<bool> PollingRunning;
extern std::atomic<bool> StopPolling;
extern std::atomic<bool> ShuttingDown;
