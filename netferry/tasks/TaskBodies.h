// The bodies of the send and get tasks, which the connection layer
// delivers, and the run of one on its task's worker.
#pragma once
#include <atomic>
#include <functional>

#include "netferry/core/Side.h"

// One connection to a mail server; the connection layer's. Task control
// only hands it to the bodies.
class TMailSession;

// The session of the running task of a side, or null.
extern std::atomic<TMailSession*> SendSession;
extern std::atomic<TMailSession*> GetSession;

// A session is created, run (SendMail or GetMail inside) and freed on the
// task's worker thread; Failed says afterwards whether the run did not
// complete; Abort stops it (from another thread). Until they are set the
// tasks do nothing and end.
struct TTaskBodies {
  std::function<TMailSession*(TSide Side)> CreateSession;
  std::function<void(TMailSession* Session)> RunSession;
  std::function<bool(TMailSession* Session)> Failed;
  std::function<void(TMailSession* Session)> FreeSession;
  std::function<void(TMailSession* Session)> Abort;
};
void SetTaskBodies(TTaskBodies Bodies);

// The body of a side's task: one session from creation to release, its
// failure noted for the run's outcome.
void RunSessionTask(bool Send);
// Aborts the side's published session, if any.
void AbortSession(bool Send);
