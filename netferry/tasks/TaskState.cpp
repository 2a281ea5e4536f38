/*
 * Holds the task flags that several threads share; each starts out false.
 */
#include "netferry/tasks/TaskState.h"

std::atomic<bool> SendRunning{false};
std::atomic<bool> GetRunning{false};
std::atomic<bool> Dialing{false};
std::atomic<bool> PollingRunning{false};
std::atomic<bool> StopPolling{false};
std::atomic<bool> ShuttingDown{false};
