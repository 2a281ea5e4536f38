#include "netferry/tasks/TaskControl.h"

#include <new>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/tasks/CommandLine.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/MailSession.h"
#include "netferry/tasks/Polling.h"
#include "netferry/tasks/RunOutcome.h"
#include "netferry/outbound/SendList.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/Threads.h"

std::atomic<bool> SendRunning{false};
std::atomic<bool> GetRunning{false};
std::atomic<bool> Dialing{false};
std::atomic<bool> PollingRunning{false};
std::atomic<bool> StopPolling{false};
std::atomic<bool> ShuttingDown{false};
std::atomic<TMailSession*> SendSession{nullptr};
std::atomic<TMailSession*> GetSession{nullptr};

namespace {

// What each worker is handed: the task number plus one, for the life of
// the program.
const int32_t WorkerCodes[5] = {1, 2, 3, 4, 5};

constexpr int StopRounds = 500;
constexpr int DialBusyRounds = 1000;
constexpr int RoundMs = 10;

platform::TMutex bodiesMutex;
TTaskBodies bodies;

TTaskBodies CurrentBodies() {
  platform::TLockGuard lock(bodiesMutex);
  return bodies;
}

// A session is published and withdrawn under this lock, and aborted under
// it, so a Stop press never reaches a session that is being freed.
platform::TMutex sessionMutex;

std::atomic<TMailSession*>& SessionOf(bool send) { return send ? SendSession : GetSession; }

void PublishSession(bool send, TMailSession* session) {
  platform::TLockGuard lock(sessionMutex);
  SessionOf(send) = session;
}

void AbortSession(bool send) {
  const TTaskBodies b = CurrentBodies();
  platform::TLockGuard lock(sessionMutex);
  TMailSession* session = SessionOf(send);
  if (session && b.Abort) b.Abort(session);
}

void RunSessionTask(bool send) {
  const TTaskBodies b = CurrentBodies();
  TMailSession* session = b.CreateSession ? b.CreateSession(send) : nullptr;
  PublishSession(send, session);
  // Released however the task ends, a stop by KillThreads included.
  struct TRelease {
    const TTaskBodies& Bodies;
    bool Send;
    TMailSession* Session;
    ~TRelease() {
      platform::TNoCancel noCancel;
      PublishSession(Send, nullptr);
      if (Bodies.FreeSession) Bodies.FreeSession(Session);
    }
  } release{b, send, session};
  if (b.RunSession) b.RunSession(session);
  if (session && (session->Aborted || session->Incomplete)) NoteRunFailure(send ? rfSend : rfGet);
}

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
    if (!ReadConfiguration(send)) {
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
  return ReadSide(true, BuildList);
}

bool PrepareGet(const TPreparing& guard) {
  if (GetRunning || !guard.Held()) return false;
  return ReadSide(false);
}

// Dials first when AUTODIAL asks for it; true when the tasks may start.
bool DialIfAsked() {
  if (Configuration.AutoDial == 0) return true;
  StartTask(3);
  const bool connected = DialState && DialState->Connected;
  if (!connected) NoteRunFailure(rfDial);
  return connected;
}

// A worker that cannot be started leaves its side as it was, so the side
// is not blocked for the rest of the run; the exception goes on to the
// handler's caller.
void Spawn(int task, const std::function<void()>& undo = {}) {
  try {
    Relaydesk->WinThread1->Spawn(const_cast<int32_t*>(&WorkerCodes[task]));
  } catch (...) {
    if (undo) undo();
    throw;
  }
}

// Asks the running task of a side to stop and gives it about five seconds.
void StopSide(bool send) {
  WriteActivity(send, "-- Aborted, shutting down...");
  AbortSession(send);
  WaitRounds([send] { return send ? SendRunning.load() : GetRunning.load(); }, StopRounds);
}

void WaitWhileDialing() {
  WaitRounds([] { return Dialing.load(); }, StopRounds);
}

bool AnyTaskLeft() { return Dialing || PollingRunning || SendRunning || GetRunning; }

std::atomic<bool> workersLeftRunning{false};

void KillWorkers() {
  // A worker that never waits cannot be stopped; the program ends anyway.
  if (!Relaydesk->WinThread1->KillThreads()) workersLeftRunning = true;
}

[[noreturn]] void OutOfMemory() { platform::RunError(platform::reOutOfMemory); }

}  // namespace

bool WorkersLeftRunning() { return workersLeftRunning; }

void SetTaskBodies(TTaskBodies Bodies) {
  platform::TLockGuard lock(bodiesMutex);
  bodies = std::move(Bodies);
}

void WaitRounds(const std::function<bool()>& Busy, int Rounds) {
  const int64_t end = platform::clock::SteadyMs() + static_cast<int64_t>(Rounds) * RoundMs;
  while (Busy()) {
    if (Rounds > 0 && platform::clock::SteadyMs() >= end) return;
    platform::Sleep(RoundMs);
    platform::ProcessMessages();
  }
}

void ShowHandlerException(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::bad_alloc&) {
    if (platform::FatalPolicyEnabled()) OutOfMemory();
    platform::forms::Application().ShowException("Out of memory");
  } catch (const std::exception& e) {
    platform::forms::Application().ShowException(e);
  } catch (...) {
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

void StartTask(int Task) {
  if (ShuttingDown) return;
  switch (Task) {
    case 0:
      if (SendRunning.exchange(true)) return;
      OpenLog(true);
      Spawn(0, [] {
        CloseLog(true);
        SendRunning = false;
      });
      break;
    case 1:
      if (GetRunning.exchange(true)) return;
      OpenLog(false);
      Spawn(1, [] {
        CloseLog(false);
        GetRunning = false;
      });
      break;
    case 2:
      Spawn(2);
      break;
    case 3: {
      if (Configuration.AutoDial == 0 || Dialing.exchange(true)) return;
      Spawn(3, [] { Dialing = false; });
      platform::Sleep(500);
      WaitRounds([] { return !(ShuttingDown || (DialState && DialState->Connected) || StopRequested || !Dialing); },
                 0);
      WaitRounds([] { return DialBusy && !ShuttingDown; }, DialBusyRounds);
      break;
    }
    case 4:
      PollingRunning = true;
      Spawn(4, [] { PollingRunning = false; });
      break;
    default:
      break;
  }
}

int32_t MyThreadProc(TWinThread*, const TWinThreadParam& ThreadInfo) {
  switch (*static_cast<const int32_t*>(ThreadInfo.Param)) {
    case 1:
      RunSessionTask(true);
      break;
    case 2:
      RunSessionTask(false);
      break;
    case 3:
      if (AboutForm) AboutForm->Show();
      break;
    case 4:
      if (DialState) DialNetwork(*DialState);
      break;
    case 5:
      RunPolling();
      break;
    default:
      break;
  }
  return 0;
}

int32_t MyThreadTerminate(TWinThread*, const TWinThreadParam& ThreadInfo) {
  const int32_t code = *static_cast<const int32_t*>(ThreadInfo.Param);
  // The connection is hung up only by the side that ends last, and only
  // when this program dialled it.
  auto hangUpOwn = [] {
    if (OwnConnection != NoConnection && OwnDialled && DialState) HangUp(*DialState, false);
  };
  switch (code) {
    case 1:
      WriteActivity(true, "-- Done");
      if (!GetRunning) hangUpOwn();
      CloseLog(true);
      SendRunning = false;
      StartStopwatch(7);
      break;
    case 2:
      WriteActivity(false, "-- Done");
      if (!SendRunning) hangUpOwn();
      CloseLog(false);
      GetRunning = false;
      StartStopwatch(8);
      break;
    case 3:
      if (Relaydesk) Relaydesk->AboutButton.SetEnabled(true);
      break;
    case 4:
      Dialing = false;
      break;
    case 5:
      PollingRunning = false;
      StopPolling = false;
      break;
    default:
      break;
  }
  // A dial always precedes the tasks it was started for.
  if (code != 4 && AutoShutdown && !SendRunning && !GetRunning) AutomaticShutdown();
  return 0;
}

void MyThreadException(TWinThread*, const TWinThreadInfo&, const std::exception&) {}

void AutomaticShutdown() {
  AutoShutdown = false;
  Relaydesk->SaveDef();
  ShuttingDown = true;
  StopPolling = true;
  StopRequested = true;
  // Network waits still under way give up quickly, whatever a reading
  // still under way or a later one finds.
  HoldNetTimeout(5);
  WriteActivity(false, "-- AUTOMATIC SHUTDOWN");
  platform::Sleep(1000);
  WaitRounds([] { return PollingRunning || Dialing; }, StopRounds);
  if (PollingRunning || Dialing) KillWorkers();
  Relaydesk->Close();
}

void RunButtonClick() {
  Relaydesk->SendActivity.Clear();
  Relaydesk->GetActivity.Clear();
  const TPreparing sendGuard(sendPreparing);
  const TPreparing getGuard(getPreparing);
  const bool sendReady = PrepareSend(sendGuard);
  const bool getReady = PrepareGet(getGuard);
  if (!sendReady && !getReady) return;
  if (!DialIfAsked()) return;
  if (sendReady) StartTask(0);
  if (getReady) StartTask(1);
}

void GetOnlyClick() {
  Relaydesk->GetActivity.Clear();
  const TPreparing guard(getPreparing);
  if (!PrepareGet(guard) || !DialIfAsked()) return;
  StartTask(1);
}

void SendButtonClick() {
  Relaydesk->SendActivity.Clear();
  const TPreparing guard(sendPreparing);
  if (!PrepareSend(guard) || !DialIfAsked()) return;
  StartTask(0);
}

void CheckButtonClick() {
  Relaydesk->SendActivity.Clear();
  Relaydesk->CleanText(true);
  const TPreparing guard(sendPreparing);
  if (SendRunning || !guard.Held() || !ReadConfiguration(true)) return;
  // The listing is the point of Check, whatever the file says.
  Configuration.DisableCheck = false;
  BuildList();
}

void ConnectButtonClick() {
  const TPreparing guard(getPreparing);
  if (!PrepareGet(guard)) return;
  StartTask(3);
}

void StopGetButtonClick() {
  StopRequested = true;
  WaitWhileDialing();
  if (!GetRunning) return;
  StopSide(false);
  CloseLog(false);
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
    if (!GetRunning && guard.Held() && !ReadConfiguration(false)) return;
  }
  StopRequested = true;
  WaitWhileDialing();
  if (SendRunning) StopSide(true);
  if (GetRunning) {
    StopSide(false);
    CloseLog(false);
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
    CloseLog(true);
  }
  if (GetRunning) {
    StopSide(false);
    CloseLog(false);
  }
  if (AnyTaskLeft()) KillWorkers();
  Relaydesk->Close();
}

void AboutButtonClick() {
  Relaydesk->AboutButton.SetEnabled(false);
  StartTask(2);
}

void BindTaskControl(TRelaydesk& Desk) {
  using platform::forms::TButton;
  auto bind = [](TButton& button, void (*handler)()) {
    button.OnClick = [handler](TButton&) { RunGuarded(handler); };
  };
  bind(Desk.RunButton, RunButtonClick);
  bind(Desk.GetButton, GetOnlyClick);
  bind(Desk.StopGetButton, StopGetButtonClick);
  bind(Desk.SendButton, SendButtonClick);
  bind(Desk.StopSendButton, StopSendButtonClick);
  bind(Desk.CheckButton, CheckButtonClick);
  bind(Desk.ConnectButton, ConnectButtonClick);
  bind(Desk.HangupButton, HangupButtonClick);
  bind(Desk.AboutButton, AboutButtonClick);
  bind(Desk.ExitButton, ExitButtonClick);
  // A close request from the system is handled as the Exit button.
  Desk.OnCloseRequest = [](platform::forms::TForm&) { RunGuarded(ExitButtonClick); };
  Desk.WinThread1->ThreadProc = MyThreadProc;
  Desk.WinThread1->ThreadTerminate = MyThreadTerminate;
  Desk.WinThread1->ThreadException = MyThreadException;
}
