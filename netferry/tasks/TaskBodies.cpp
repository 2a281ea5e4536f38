#include "netferry/tasks/TaskBodies.h"

#include "netferry/tasks/RunOutcome.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/Threads.h"

std::atomic<TMailSession*> SendSession{nullptr};
std::atomic<TMailSession*> GetSession{nullptr};

namespace {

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

}  // namespace

void SetTaskBodies(TTaskBodies Bodies) {
  platform::TLockGuard lock(bodiesMutex);
  bodies = std::move(Bodies);
}

void AbortSession(bool Send) {
  const TTaskBodies b = CurrentBodies();
  platform::TLockGuard lock(sessionMutex);
  TMailSession* session = SessionOf(Send);
  if (session && b.Abort) b.Abort(session);
}

void RunSessionTask(bool Send) {
  const TTaskBodies b = CurrentBodies();
  TMailSession* session = b.CreateSession ? b.CreateSession(SideOf(Send)) : nullptr;
  PublishSession(Send, session);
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
  } release{b, Send, session};
  if (b.RunSession) b.RunSession(session);
  if (session && b.Failed && b.Failed(session)) NoteRunFailure(Send ? rfSend : rfGet);
}
