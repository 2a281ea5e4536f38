// The window thread's loop: messages, the first activation of shown forms,
// and close requests from the system (see CloseRequest.h); it ends when
// the application is terminated.
#pragma once
#include <functional>

namespace platform::forms {

// Runs each step of the loop through `guard` (which may catch and show
// what a handler raises); without one, steps run as they are.
using TLoopGuard = std::function<void(const std::function<void()>& step)>;
void RunWindowLoop(const TLoopGuard& guard = {});

}  // namespace platform::forms
