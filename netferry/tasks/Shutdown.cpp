#include "netferry/tasks/Shutdown.h"

#include <atomic>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/network/DialUp.h"
#include "netferry/tasks/CommandLine.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/WaitRounds.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/threads/Threads.h"

namespace {
std::atomic<bool> workersLeftRunning{false};
}  // namespace

bool WorkersLeftRunning() { return workersLeftRunning; }

void KillWorkers() {
  // A worker that never waits cannot be stopped; the program ends anyway.
  if (!Relaydesk->WinThread1->KillThreads()) workersLeftRunning = true;
}

void AutomaticShutdown() {
  AutoShutdown = false;
  Relaydesk->SaveDef();
  ShuttingDown = true;
  StopPolling = true;
  StopRequested = true;
  // Network waits still under way give up quickly, whatever a reading
  // still under way or a later one finds.
  HoldNetTimeout(5);
  WriteActivity(TSide::Receive, "-- AUTOMATIC SHUTDOWN");
  platform::Sleep(1000);
  WaitRounds([] { return PollingRunning || Dialing; }, StopRounds);
  if (PollingRunning || Dialing) KillWorkers();
  Relaydesk->Close();
}
