#include "netferry/tasks/TaskControl.h"

#include <atomic>
#include <functional>
#include <iterator>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/network/DialUp.h"
#include "netferry/tasks/CommandLine.h"
#include "netferry/tasks/DeskProgress.h"
#include "netferry/tasks/Polling.h"
#include "netferry/tasks/Shutdown.h"
#include "netferry/tasks/TaskBodies.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/WaitRounds.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/threads/Threads.h"

namespace {

constexpr int DialBusyRounds = 1000;

struct TTaskRow {
  TTask Task;
  // On the calling thread: claims the task and spawns its worker.
  void (*Start)();
  // On the worker.
  void (*Body)();
  // On the window's thread, once the body has returned.
  void (*End)();
  // A dial always precedes the tasks it was started for, so its end is
  // never the last one of an unattended run.
  bool MayEndTheRun;
};

const TTaskRow& RowOf(TTask task);

// The worker is handed its task's row, which lasts for the life of the
// program. A worker that cannot be started leaves its side as it was, so
// the side is not blocked for the rest of the run; the exception goes on
// to the handler's caller.
void Spawn(TTask task, const std::function<void()>& undo = {}) {
  try {
    Relaydesk->WinThread1->Spawn(const_cast<TTaskRow*>(&RowOf(task)));
  } catch (...) {
    if (undo) undo();
    throw;
  }
}

std::atomic<bool>& RunningOf(bool send) { return send ? SendRunning : GetRunning; }

void StartSide(bool send) {
  if (RunningOf(send).exchange(true)) return;
  OpenLog(send);
  Spawn(send ? tkSend : tkGet, [send] {
    CloseLog(send);
    RunningOf(send) = false;
  });
}

// The connection is hung up only by the side that ends last, and only when
// this program dialled it.
void EndSide(bool send) {
  WriteActivity(send, "-- Done");
  if (!RunningOf(!send) && OwnConnection != NoConnection && OwnDialled && DialState) HangUp(*DialState, false);
  CloseLog(send);
  RunningOf(send) = false;
  PollStopwatch(send).Start();
}

void StartSend() { StartSide(true); }
void StartGet() { StartSide(false); }
void RunSend() { RunSessionTask(true); }
void RunGet() { RunSessionTask(false); }
void SendEnded() { EndSide(true); }
void GetEnded() { EndSide(false); }

void StartAbout() { Spawn(tkAbout); }
void ShowAbout() {
  if (AboutForm) AboutForm->Show();
}
void AboutEnded() {
  if (Relaydesk) Relaydesk->AboutButton.SetEnabled(true);
}

void StartDial() {
  if (Configuration.AutoDial == 0 || Dialing.exchange(true)) return;
  Spawn(tkDial, [] { Dialing = false; });
  platform::Sleep(500);
  WaitRounds([] { return !(ShuttingDown || (DialState && DialState->Connected) || StopRequested || !Dialing); }, 0);
  WaitRounds([] { return DialBusy && !ShuttingDown; }, DialBusyRounds);
}
void Dial() {
  if (DialState) DialNetwork(*DialState, DeskDialProgress());
}
void DialEnded() { Dialing = false; }

void StartPolling() {
  PollingRunning = true;
  Spawn(tkPolling, [] { PollingRunning = false; });
}
void PollingEnded() {
  PollingRunning = false;
  StopPolling = false;
}

constexpr TTaskRow rows[] = {
    {tkSend, StartSend, RunSend, SendEnded, true},
    {tkGet, StartGet, RunGet, GetEnded, true},
    {tkAbout, StartAbout, ShowAbout, AboutEnded, true},
    {tkDial, StartDial, Dial, DialEnded, false},
    {tkPolling, StartPolling, RunPolling, PollingEnded, true},
};

constexpr bool RowsInTaskOrder() {
  for (std::size_t i = 0; i < std::size(rows); ++i)
    if (rows[i].Task != static_cast<TTask>(i)) return false;
  return std::size(rows) == tkPolling + 1;
}
static_assert(RowsInTaskOrder(), "one row per task, in the order of TTask");

const TTaskRow& RowOf(TTask task) { return rows[task]; }

const TTaskRow& RowOfWorker(const TWinThreadParam& info) { return *static_cast<const TTaskRow*>(info.Param); }

}  // namespace

void StartTask(TTask Task) {
  if (ShuttingDown || Task < 0 || Task >= static_cast<int>(std::size(rows))) return;
  RowOf(Task).Start();
}

int32_t MyThreadProc(TWinThread*, const TWinThreadParam& ThreadInfo) {
  RowOfWorker(ThreadInfo).Body();
  return 0;
}

int32_t MyThreadTerminate(TWinThread*, const TWinThreadParam& ThreadInfo) {
  const TTaskRow& row = RowOfWorker(ThreadInfo);
  row.End();
  if (row.MayEndTheRun && AutoShutdown && !SendRunning && !GetRunning) AutomaticShutdown();
  return 0;
}

void MyThreadException(TWinThread*, const TWinThreadInfo&, const std::exception&) {}
