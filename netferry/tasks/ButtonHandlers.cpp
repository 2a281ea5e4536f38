#include "netferry/tasks/ButtonHandlers.h"

#include <atomic>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/network/DialUp.h"
#include "netferry/tasks/RunOutcome.h"
#include "netferry/tasks/SendTask.h"
#include "netferry/tasks/Shutdown.h"
#include "netferry/tasks/TaskBodies.h"
#include "netferry/tasks/TaskControl.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/WaitRounds.h"
#include "netferry/ui/ZuriDed.h"

namespace {

// Set while a handler reads a side's settings and starts its task, so the
// polling task and the window never prepare the same side at once: the
// second one finds the side not ready. A flag, not a mutex, because the
// window's thread may come back here from inside a wait.
std::atomic<bool> sendPreparing{false};
std::atomic<bool> getPreparing{false};

class TPreparing {
 public:
  explicit TPreparing(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~TPreparing() {
    if (held_) flag_ = false;
  }
  TPreparing(const TPreparing&) = delete;
  TPreparing& operator=(const TPreparing&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// The settings and the send list that a running task uses are never
// rewritten under it: a side whose task runs is not ready.
// A reading that fails or raises (OURZONE, a redirect's address) is a
// settings error of an unattended run; too little to send is none.
bool ReadSide(bool send, bool (*andThen)() = nullptr) {
  try {
    if (!(send ? ReadSendSettings() : ReadConfiguration(TSide::Receive))) {
      NoteRunFailure(rfSettings);
      return false;
    }
    return !andThen || andThen();
  } catch (...) {
    NoteRunFailure(rfSettings);
    throw;
  }
}

bool PrepareSend(const TPreparing& guard) {
  if (SendRunning || !guard.Held()) return false;
  return ReadSide(true, BuildSendTaskList);
}

bool PrepareGet(const TPreparing& guard) {
  if (GetRunning || !guard.Held()) return false;
  return ReadSide(false);
}

// Dials first when AUTODIAL asks for it; true when the tasks may start.
bool DialIfAsked() {
  if (Configuration.AutoDial == 0) return true;
  StartTask(tkDial);
  const bool connected = DialState && DialState->Connected;
  if (!connected) NoteRunFailure(rfDial);
  return connected;
}

// Asks the running task of a side to stop and gives it about five seconds.
void StopSide(bool send) {
  WriteActivity(SideOf(send), "-- Aborted, shutting down...");
  AbortSession(send);
  WaitRounds([send] { return send ? SendRunning.load() : GetRunning.load(); }, StopRounds);
}

void WaitWhileDialing() {
  WaitRounds([] { return Dialing.load(); }, StopRounds);
}

bool AnyTaskLeft() { return Dialing || PollingRunning || SendRunning || GetRunning; }

}  // namespace

void RunButtonClick() {
  Relaydesk->SendActivity.Clear();
  Relaydesk->GetActivity.Clear();
  const TPreparing sendGuard(sendPreparing);
  const TPreparing getGuard(getPreparing);
  const bool sendReady = PrepareSend(sendGuard);
  const bool getReady = PrepareGet(getGuard);
  if (!sendReady && !getReady) return;
  if (!DialIfAsked()) return;
  if (sendReady) StartTask(tkSend);
  if (getReady) StartTask(tkGet);
}

void GetOnlyClick() {
  Relaydesk->GetActivity.Clear();
  const TPreparing guard(getPreparing);
  if (!PrepareGet(guard) || !DialIfAsked()) return;
  StartTask(tkGet);
}

void SendButtonClick() {
  Relaydesk->SendActivity.Clear();
  const TPreparing guard(sendPreparing);
  if (!PrepareSend(guard) || !DialIfAsked()) return;
  StartTask(tkSend);
}

void CheckButtonClick() {
  Relaydesk->SendActivity.Clear();
  Relaydesk->CleanText(TSide::Send);
  const TPreparing guard(sendPreparing);
  if (SendRunning || !guard.Held() || !ReadSendSettings()) return;
  // The listing is the point of Check, whatever the file says.
  Configuration.DisableCheck = false;
  BuildSendTaskList();
}

void ConnectButtonClick() {
  const TPreparing guard(getPreparing);
  if (!PrepareGet(guard)) return;
  StartTask(tkDial);
}

void StopGetButtonClick() {
  StopRequested = true;
  WaitWhileDialing();
  if (!GetRunning) return;
  StopSide(false);
  CloseLog(TSide::Receive);
}

void StopSendButtonClick() {
  StopRequested = true;
  WaitWhileDialing();
  if (SendRunning) StopSide(true);
}

void HangupButtonClick() {
  {
    const TPreparing guard(getPreparing);
    // While the receive side runs (or is being prepared) its settings stay
    // as they are and the hang-up goes on without reading them.
    if (!GetRunning && guard.Held() && !ReadConfiguration(TSide::Receive)) return;
  }
  StopRequested = true;
  WaitWhileDialing();
  if (SendRunning) StopSide(true);
  if (GetRunning) {
    StopSide(false);
    CloseLog(TSide::Receive);
  }
  if (DialState) HangUp(*DialState, true);
}

void ExitButtonClick() {
  NoteCloseRequest();
  Relaydesk->SaveDef();
  ShuttingDown = true;
  StopRequested = true;
  WaitWhileDialing();
  if (PollingRunning) {
    StopPolling = true;
    WaitRounds([] { return PollingRunning.load(); }, StopRounds);
  }
  if (SendRunning) {
    StopSide(true);
    CloseLog(TSide::Send);
  }
  if (GetRunning) {
    StopSide(false);
    CloseLog(TSide::Receive);
  }
  if (AnyTaskLeft()) KillWorkers();
  Relaydesk->Close();
}

void AboutButtonClick() {
  Relaydesk->AboutButton.SetEnabled(false);
  StartTask(tkAbout);
}
