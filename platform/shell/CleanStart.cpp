/*
 * Prepares a child's spawn attributes and its start folder, in two independent functions that keep
 * no state between calls.
 */
#include "platform/shell/CleanStart.h"

#include <signal.h>

#include "platform/files/Files.h"

namespace platform::shell::detail {

void InitCleanStart(posix_spawnattr_t& Attributes, short Grouping) {
  posix_spawnattr_init(&Attributes);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&Attributes, &defaults);
  posix_spawnattr_setsigmask(&Attributes, &mask);
  if (Grouping & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&Attributes, 0);
  // posix_spawn ignores the stored signal sets and group unless their flags are set here.
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | Grouping);
}

std::string StartFolder(std::string_view Directory) {
  const std::string text = Directory.empty() ? files::WorkingFolder() : std::string(Directory);
  // An empty text stays empty, so ResolvePath never sees it.
  return text.empty() ? std::string() : files::ResolvePath(text);
}

}  // namespace platform::shell::detail
