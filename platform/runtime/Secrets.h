// Secrets in memory (passwords from the settings, tokens) kept out of core
// dumps: once one has been read, the process is made non-dumpable, so a
// crash writes no core file and no other process of the same user can read
// its memory through ptrace or /proc/PID/mem.
#pragma once
#include <string>

namespace platform {

// Call right after a secret has been read. Cheap after the first call.
// Programs it starts are dumpable again (execve resets the flag).
void KeepSecretsOutOfDumps();

// The process is non-dumpable now.
bool SecretsKeptOutOfDumps();

// Overwrites the text's bytes before it is emptied, so a secret does not
// linger in freed memory.
void WipeText(std::string& text);

}  // namespace platform
