#include "platform/runtime/Process.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <unistd.h>

namespace platform {

int64_t OwnProcessId() { return static_cast<int64_t>(::getpid()); }

bool ProcessRunning(int64_t id) {
  // 0 and negative ids name process groups, not one process.
  if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace platform
