// What an unattended run (/SHUTDOWN) tells cron or systemd through its exit
// code: 0 when every task it started ended well or there was nothing to
// do, otherwise the code of what went wrong. The window, the activity lines
// and the logs are the same either way.
#pragma once

enum TRunFailure : int {
  rfSettings = 2,  // a side the command line asked for has unreadable or incomplete settings
  rfDial = 3,      // the dial before a task did not connect
  rfSend = 4,      // a send did not complete (connection, time-out, refused mail)
  rfGet = 5,       // a get did not complete (connection, log-in, time-out)
};

// Failures are noted only while no close request (Exit, a signal) is under
// way: a run ended on purpose is no failure.
void NoteRunFailure(TRunFailure Failure);
// Exit or a close signal ends the run on purpose: it ends with 0.
void NoteCloseRequest();
// 0, or the lowest code noted: the one nearest to the cause when several
// follow from each other (settings before dial before send before get).
int RunExitCode();
void ResetRunOutcome();
