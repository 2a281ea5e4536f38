// The polling task: sends and gets again at fixed intervals, with the
// countdowns shown in the Timeout and GetTimeout fields.
#pragma once

// What a due side does: the handler of its button (Send, Get only), which
// the main window's wiring sets. The handlers start the tasks, this one
// among them, so they are handed over rather than called by name.
struct TPollAttempts {
  void (*Send)() = nullptr;
  void (*Get)() = nullptr;
};
void SetPollAttempts(TPollAttempts Attempts);

void RunPolling();
