/*
 * Runs a handler and turns what it throws into an error dialog, except a thread's stop, which
 * passes through.
 */
#include "netferry/tasks/GuardedHandler.h"

#include <new>

#include "platform/forms/Controls.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Threads.h"

namespace {
[[noreturn]] void OutOfMemory() { platform::RunError(platform::reOutOfMemory); }
}  // namespace

void ShowHandlerException(std::exception_ptr Error) {
  try {
    // Rethrown so the catch clauses can sort it by type; bad_alloc comes first because it derives
    // from std::exception.
    std::rethrow_exception(Error);
  } catch (const std::bad_alloc&) {
    if (platform::FatalPolicyEnabled()) OutOfMemory();
    platform::forms::Application().ShowException("Out of memory");
  } catch (const std::exception& e) {
    platform::forms::Application().ShowException(e);
  } catch (...) {
    // Rethrows a stop that reaches this function directly, without RunGuarded's check.
    if (platform::CaughtThreadStop()) throw;
    platform::forms::Application().ShowException("Unknown exception");
  }
}

void RunGuarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    // A thread's stop unwinds through here and must go on.
    if (platform::CaughtThreadStop()) throw;
    ShowHandlerException(std::current_exception());
  }
}
