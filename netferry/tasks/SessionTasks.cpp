// The send and get tasks of task control, carried out by real sessions that
// show their waits in the main window.
#include "netferry/tasks/SessionTasks.h"

#include "netferry/network/MailSession.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/tasks/DeskProgress.h"
#include "netferry/tasks/SendTask.h"
#include "netferry/tasks/TaskBodies.h"

bool SessionFailed(const TMailSession& Session) { return Session.Aborted() || Session.Incomplete(); }

void GetTaskBody(TMailSession& Session) { GetMail(Session, DeskGetProgress()); }

void InstallSessionTasks() {
  TTaskBodies bodies;
  bodies.CreateSession = [](TSide Side) { return CreateSession(Side, &DeskSessionProgress(Side)); };
  bodies.RunSession = [](TMailSession* Session) {
    if (Session) RunSession(*Session, Session->SendSide() ? TSessionBody(SendTaskBody) : TSessionBody(GetTaskBody));
  };
  bodies.Failed = [](TMailSession* Session) { return Session && SessionFailed(*Session); };
  bodies.FreeSession = [](TMailSession* Session) { FreeSession(Session); };
  // Task control calls this under its lock, while the session is published,
  // so the session cannot be freed meanwhile.
  bodies.Abort = [](TMailSession* Session) {
    if (Session) Session->Abort("stop requested");
  };
  SetTaskBodies(std::move(bodies));
}
