// Whether another copy of a program runs in this user's session: the first
// copy holds a lock named after the program for as long as it runs (in
// $XDG_RUNTIME_DIR, else /tmp/netferry-UID), so a copy that crashed leaves
// no stale mark behind.
#pragma once
#include <string_view>

namespace platform {

// The first call takes the lock when it is free and keeps it until the
// process ends; true when another process holds it. Names are compared in
// upper case ASCII, as program names are.
bool PreviousInstance(std::string_view programName);

}  // namespace platform
