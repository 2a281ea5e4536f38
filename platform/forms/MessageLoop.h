// The window thread's loop: first activations, the thread's messages and
// the close requests of the system (SIGTERM, SIGINT, SIGHUP through the
// signal pipe), until the application is terminated.
#pragma once
#include <functional>

namespace platform::forms {

// Each step of the loop runs through guard, so the program decides what a
// handler's exception does (it is shown, and the loop goes on).
using TLoopGuard = std::function<void(const std::function<void()>& step)>;
void RunMessageLoop(const TLoopGuard& guard);

}  // namespace platform::forms
