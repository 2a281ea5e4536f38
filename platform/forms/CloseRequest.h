// Close requests from the system (SIGTERM, SIGINT, SIGHUP). The signal
// handler only writes the signal's number to a pipe; the window thread's
// pump watches the pipe and handles the request on that thread. A second
// request ends the program at once with 128 + the signal's number.
#pragma once

namespace platform::forms {

// Installs the handlers (once; later calls do nothing) and ignores SIGPIPE.
// False when the pipe or a handler could not be set up.
bool InstallCloseRequestHandlers();

// The pipe's read end, for the pump to wait on; -1 before installation.
int CloseRequestFd();

// Called on the window thread when the descriptor is readable: runs the
// main form's OnCloseRequest (without one, closes the main form; without a
// main form, terminates the application). Returns the signal handled, 0
// when none was pending.
int HandleCloseRequest();

}  // namespace platform::forms
