/*
 * Runs the window thread until the application terminates, sleeping in WaitForMessage between
 * rounds. Wake-ups and close requests both become messages posted to a local window, so they end
 * the sleep and are handled in ProcessMessages.
 */
#include "platform/forms/MessageLoop.h"

#include "platform/forms/CloseRequest.h"
#include "platform/forms/Controls.h"
#include "platform/messages/Messages.h"
#include "platform/threads/Wait.h"

namespace platform::forms {

namespace {

constexpr uint32_t WM_CLOSEREQUEST = WM_USER + 100;
constexpr uint32_t WM_WAKE = WM_USER + 101;

}  // namespace

void RunMessageLoop(const TLoopGuard& guard) {
  int watch = 0;
  TWindow pump([&watch, &guard](uint32_t msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_CLOSEREQUEST) {
      // Handled here, outside the wait that saw the pipe: the handling
      // waits itself. A second request meanwhile ends the program at once.
      guard([] { HandleCloseRequest(); });
      if (watch) SetWaitDescriptorEvents(watch, POLLIN);
    }
    return 0;
  });
  const HWND handle = pump.Handle();
  Application().SetWakeHandler([handle] { PostMessage(handle, WM_WAKE); });
  if (const int fd = CloseRequestFd(); fd >= 0) {
    watch = AddWaitDescriptor(fd, POLLIN, [&watch, handle](int, short) {
      // Muted until the close message has been handled, so a pipe that is still readable does not
      // post another one.
      SetWaitDescriptorEvents(watch, 0);
      PostMessage(handle, WM_CLOSEREQUEST);
    });
  }

  while (!Application().Terminated()) {
    guard(RunPendingFirstActivations);
    // An activation may have terminated the application, and the wait below has no time limit.
    if (Application().Terminated()) break;
    WaitForMessage(INFINITE);
    guard(ProcessMessages);
  }

  if (watch) RemoveWaitDescriptor(watch);
  // The handler holds the handle of pump, which is destroyed on return.
  Application().SetWakeHandler(nullptr);
}

}  // namespace platform::forms
