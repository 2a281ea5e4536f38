// The send and get tasks of task control, carried out by real sessions that
// show their waits in the main window.
#include "netferry/tasks/SessionTasks.h"

#include "netferry/network/MailSession.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/sending/SendMail.h"
#include "netferry/tasks/TaskBodies.h"
#include "netferry/ui/ZuriDed.h"

namespace {

// A side's countdown field and radio button of the main window, looked up
// at each use: the window may come and go around the tasks.
class TDeskProgress : public TSessionProgress {
 public:
  explicit TDeskProgress(bool sendSide) : sendSide_(sendSide) {}
  void ShowCountdown(std::string_view Text) override {
    if (Relaydesk) (sendSide_ ? Relaydesk->Timeout : Relaydesk->GetTimeout).SetText(Text);
  }
  bool WaitingShown() override {
    return Relaydesk && (sendSide_ ? Relaydesk->WaitingNetwork : Relaydesk->GetWaitingNetwork).Checked();
  }
  void ShowWaiting(bool Checked) override {
    if (Relaydesk) (sendSide_ ? Relaydesk->WaitingNetwork : Relaydesk->GetWaitingNetwork).SetChecked(Checked);
  }

 private:
  bool sendSide_;
};

TDeskProgress sendProgress{true};
TDeskProgress getProgress{false};

}  // namespace

bool SessionFailed(const TMailSession& Session) { return Session.Aborted || Session.Incomplete; }

void InstallSessionTasks() {
  SetSessionBody(true, SendMail);
  TTaskBodies bodies;
  bodies.CreateSession = [](bool SendSide) {
    return CreateSession(SendSide, SendSide ? static_cast<TSessionProgress*>(&sendProgress) : &getProgress);
  };
  bodies.RunSession = [](TMailSession* Session) {
    if (Session) RunSession(*Session);
  };
  bodies.Failed = [](TMailSession* Session) { return Session && SessionFailed(*Session); };
  bodies.FreeSession = [](TMailSession* Session) { FreeSession(Session); };
  // Task control calls this under its lock, while the session is published,
  // so the session cannot be freed meanwhile.
  bodies.Abort = [](TMailSession* Session) {
    if (Session) Session->Aborted = true;
  };
  SetTaskBodies(std::move(bodies));
  SetSessionBody(false, GetMail);
}
