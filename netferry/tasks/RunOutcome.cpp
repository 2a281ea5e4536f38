/*
 * Keeps the run's lowest failure code in an atomic, which a close request overrides with 0.
 */
#include "netferry/tasks/RunOutcome.h"

#include <atomic>

#include "netferry/tasks/TaskState.h"

namespace {
std::atomic<int> lowest{0};
std::atomic<bool> closeRequested{false};
}  // namespace

void NoteRunFailure(TRunFailure Failure) {
  if (ShuttingDown) return;
  int now = lowest.load();
  // A failed exchange reloads now, so a 2 stored meanwhile beats a 4.
  while ((now == 0 || Failure < now) && !lowest.compare_exchange_weak(now, Failure)) {
  }
}

void NoteCloseRequest() { closeRequested = true; }

int RunExitCode() { return closeRequested ? 0 : lowest.load(); }

void ResetRunOutcome() {
  lowest = 0;
  closeRequested = false;
}
