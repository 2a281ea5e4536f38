// Process ids of this machine: the own one, and whether one is in use.
#pragma once
#include <cstdint>

namespace platform {

int64_t OwnProcessId();
// True when a process with this id runs on this machine (also one of
// another user's, which we may not signal).
bool ProcessRunning(int64_t id);

}  // namespace platform
