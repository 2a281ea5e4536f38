// The send and get tasks carried out by real mail-server sessions.
#pragma once

class TMailSession;

// Makes the send and get tasks create, run and free sessions that show
// their progress in the main window's fields.
void InstallSessionTasks();

// The get task's body: GetMail, its progress in the main window.
void GetTaskBody(TMailSession& Session);

// A session's run did not complete: it was aborted (a failure, a time-out,
// a stop) or left work undone.
bool SessionFailed(const TMailSession& Session);
