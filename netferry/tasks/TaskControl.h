// Task control: the tasks that run on WinThread1 (send, get, About window,
// dial, polling), the handling of their ends on the window's thread, the
// stop requests, the automatic shutdown, and the button handlers that the
// user, the command line and the polling task all go through.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

#include "netferry/network/DialUp.h"
#include "netferry/wthread/WThread.h"

class TRelaydesk;
// One connection to a mail server; the connection layer's.
struct TMailSession;

// StopRequested is the dial-up module's (DialUp.h).
extern std::atomic<bool> SendRunning;
extern std::atomic<bool> GetRunning;
extern std::atomic<bool> Dialing;
extern std::atomic<bool> PollingRunning;
extern std::atomic<bool> StopPolling;
extern std::atomic<bool> ShuttingDown;
// The session of the running task of a side, or null.
extern std::atomic<TMailSession*> SendSession;
extern std::atomic<TMailSession*> GetSession;

// 0 send, 1 get, 2 About window, 3 dial (returns once the dial has an
// outcome), 4 polling. A task that runs, or any task while closing, is
// dropped without a word.
void StartTask(int Task);

int32_t MyThreadProc(TWinThread* Sender, const TWinThreadParam& ThreadInfo);
int32_t MyThreadTerminate(TWinThread* Sender, const TWinThreadParam& ThreadInfo);
void MyThreadException(TWinThread* Sender, const TWinThreadInfo& ThreadInfo, const std::exception& E);

// Saves the position, stops what still runs and closes the main window.
void AutomaticShutdown();
// Exit or the automatic shutdown could not stop every worker: the program
// must end without waiting for them.
bool WorkersLeftRunning();

void RunButtonClick();
void GetOnlyClick();
void SendButtonClick();
void CheckButtonClick();
void ConnectButtonClick();
void StopGetButtonClick();
void StopSendButtonClick();
void HangupButtonClick();
void ExitButtonClick();
void AboutButtonClick();

// Wires the task buttons, the close request and WinThread1's events of the
// main window to the operations above.
void BindTaskControl(TRelaydesk& Desk);

// The bodies of the send and get tasks, which the connection layer
// delivers: a session is created, run (SendMail or GetMail inside) and
// freed on the task's worker thread; Abort sets its Aborted flag (from
// another thread). Until they are set the tasks do nothing and end.
struct TTaskBodies {
  std::function<TMailSession*(bool SendSide)> CreateSession;
  std::function<void(TMailSession* Session)> RunSession;
  std::function<void(TMailSession* Session)> FreeSession;
  std::function<void(TMailSession* Session)> Abort;
};
void SetTaskBodies(TTaskBodies Bodies);

// Waits on the calling thread in rounds of 10 ms, each followed by the
// thread's pending messages, while Busy holds: at most Rounds rounds' worth
// of time, or without limit when Rounds is 0.
void WaitRounds(const std::function<bool()>& Busy, int Rounds);

// The standard error dialog for an exception of a handler on the window's
// thread; exhausted memory ends the program once the fatal policy holds.
void ShowHandlerException(std::exception_ptr Error);
// Runs a handler of the window's thread, showing what it raises.
void RunGuarded(const std::function<void()>& Handler);
