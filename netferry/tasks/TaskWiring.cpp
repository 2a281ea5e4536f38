/*
 * Connects clicks and close requests to their handlers by way of RunGuarded, and hands WinThread1
 * the procedures that run a task's body on its worker and its end on the window's thread.
 */
#include "netferry/tasks/TaskWiring.h"

#include "netferry/tasks/ButtonHandlers.h"
#include "netferry/tasks/GuardedHandler.h"
#include "netferry/tasks/Polling.h"
#include "netferry/tasks/TaskControl.h"
#include "netferry/ui/ZuriDed.h"

void BindTaskControl(TRelaydesk& Desk) {
  using platform::forms::TButton;
  // The handler's pointer is captured by value, so it is still good when the click comes, long
  // after this function has returned.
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
  // WinThread1 is there already: the window's constructor creates it.
  Desk.WinThread1->ThreadProc = MyThreadProc;
  Desk.WinThread1->ThreadTerminate = MyThreadTerminate;
  Desk.WinThread1->ThreadException = MyThreadException;
  SetPollAttempts({SendButtonClick, GetOnlyClick});
}
