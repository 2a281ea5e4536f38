// Starting programs by name, never through a shell: the program and its
// arguments go to the new process as they are. "NOTEPAD" is the editor of
// W32_EDITOR, "command.com" the terminal of W32_TERMINAL.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// The argv that opening `file` with `parameters` runs, program first; empty
// when there is nothing to run. The parameters are one argument (a path
// with blanks stays whole); a path is resolved to the file on disk.
std::vector<std::string> ShellArguments(std::string_view file, std::string_view parameters);

// Starts argv[0] (searched on PATH when it has no "/") in `directory`
// (empty: the working folder) and does not wait for it. Without
// processId the child is reaped when it ends; with it, the caller owns the
// child and must wait for it. False when it could not be started.
bool StartProgram(const std::vector<std::string>& argv, std::string_view directory = {},
                  int* processId = nullptr);

// Operation "open" (or empty): starts `file` with `parameters` as above.
bool ShellExecute(std::string_view operation, std::string_view file, std::string_view parameters,
                  std::string_view directory = {}, int* processId = nullptr);

// Blocks until every child started without processId has ended and been
// reaped. For tests: a started editor may run for hours.
void WaitForStartedPrograms();

}  // namespace platform::shell
