// Task control: the tasks that run on WinThread1 (send, get, About window,
// dial, polling), each with its start, its body on the worker and the
// handling of its end on the window's thread.
#pragma once
#include <cstdint>
#include <exception>

#include "netferry/wthread/WThread.h"

enum TTask : int { tkSend, tkGet, tkAbout, tkDial, tkPolling };

// The dial returns once the dial has an outcome. A task that runs, or any
// task while closing, is dropped without a word.
void StartTask(TTask Task);

int32_t MyThreadProc(TWinThread* Sender, const TWinThreadParam& ThreadInfo);
int32_t MyThreadTerminate(TWinThread* Sender, const TWinThreadParam& ThreadInfo);
void MyThreadException(TWinThread* Sender, const TWinThreadInfo& ThreadInfo, const std::exception& E);
