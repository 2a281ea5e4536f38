#include "netferry/tasks/Polling.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "netferry/core/Activity.h"
#include "netferry/tasks/CommandLine.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/threads/Threads.h"

namespace {

std::atomic<void (*)()> sendAttempt{nullptr};
std::atomic<void (*)()> getAttempt{nullptr};

struct TPollSide {
  bool Send;
  int32_t Shown = 0;  // the stopwatch reading last shown
};

void Poll(TPollSide& side) {
  const uint16_t interval = side.Send ? SendPollInterval : GetPollInterval;
  // While a task of the side runs its countdown stands still.
  if (interval == 0 || (side.Send ? SendRunning : GetRunning)) return;
  TStopwatch& stopwatch = PollStopwatch(side.Send);
  if (stopwatch.Seconds() > interval) {
    stopwatch.Start();
    // A bad setting (OURZONE, a redirect's address) is reported and the
    // next round comes as usual; only exhausted memory ends the task.
    try {
      if (void (*attempt)() = (side.Send ? sendAttempt : getAttempt).load()) attempt();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      WriteActivity(side.Send, std::string("** ") + e.what());
    }
  }
  const int32_t seconds = stopwatch.Seconds();
  if (seconds == side.Shown) return;
  (side.Send ? Relaydesk->Timeout : Relaydesk->GetTimeout).SetText(std::to_string(interval - seconds));
  side.Shown = seconds;
}

}  // namespace

void SetPollAttempts(TPollAttempts Attempts) {
  sendAttempt = Attempts.Send;
  getAttempt = Attempts.Get;
}

void RunPolling() {
  TPollSide send{true};
  TPollSide get{false};
  for (;;) {
    if (!StopPolling) platform::Sleep(1000);
    if (!Dialing) {
      Poll(send);
      Poll(get);
    }
    if (StopPolling) return;
  }
}
