// What both ways of starting a program share (Shell.cpp, CommandLine.cpp):
// the child's signal state and the folder it starts in.
#pragma once
#include <spawn.h>

#include <string>
#include <string_view>

namespace platform::shell::detail {

// The child starts clean: the signals this program handles or ignores back
// at their defaults, none blocked, and Grouping (POSIX_SPAWN_SETSID or
// POSIX_SPAWN_SETPGROUP with group 0) for where it stands. The caller
// destroys the attributes.
void InitCleanStart(posix_spawnattr_t& Attributes, short Grouping);

// Directory, else the working folder, as a Linux path; empty for none.
std::string StartFolder(std::string_view Directory);

}  // namespace platform::shell::detail
