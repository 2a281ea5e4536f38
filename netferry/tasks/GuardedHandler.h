// The handlers of the window's thread run guarded: what one raises is shown
// in the standard error dialog and the program goes on.
#pragma once
#include <exception>
#include <functional>

// The standard error dialog for an exception of a handler on the window's
// thread; exhausted memory ends the program once the fatal policy holds.
void ShowHandlerException(std::exception_ptr Error);
// Runs a handler of the window's thread, showing what it raises.
void RunGuarded(const std::function<void()>& Handler);
