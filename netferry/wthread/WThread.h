// The worker-thread component: runs a procedure on a new thread for each
// request, and reports each thread's end and any exception that escaped its
// procedure back on the window's thread (the thread that created the
// component) through messages to its hidden window.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/threads/Threads.h"

class TWinThread;

// What ThreadProc and ThreadTerminate are handed.
struct TWinThreadParam {
  TWinThread* Owner = nullptr;
  void* Param = nullptr;
  platform::HANDLE Handle = nullptr;  // the worker thread's handle
};

using TWinThreadEvent = std::function<int32_t(TWinThread* Sender, const TWinThreadParam& ThreadInfo)>;

// One thread, worker or watcher.
struct TWinThreadInfo {
  TWinThread* Owner = nullptr;
  TWinThreadEvent Proc;
  void* Param = nullptr;  // a worker's: the caller's; a watcher's: its worker's record
  platform::HANDLE Handle = nullptr;
  platform::HANDLE StartSignal = nullptr;
  bool HoldUntilReleased = false;
  // A worker waits for this event of its own until Spawn releases it; being
  // an event, a release that comes first is not lost.
  platform::HANDLE ReleaseSignal = nullptr;
  // Set by KillThreads for each worker it stops, so only those go
  // unreported (a worker that ends by itself meanwhile is still reported).
  // Read and written through atomic_ref.
  bool Killed = false;
};

using TWinThreadException =
    std::function<void(TWinThread* Sender, const TWinThreadInfo& ThreadInfo, const std::exception& E)>;
using TSafeExecCode = std::function<void(int32_t Param)>;

class TWinThread {
 public:
  static constexpr uint32_t WM_SAFEEXEC = platform::WM_USER + 1;
  static constexpr uint32_t WM_THREADENDED = platform::WM_USER + 2;
  static constexpr uint32_t WM_THREADEXCEPTION = platform::WM_USER + 3;

  TWinThread();
  virtual ~TWinThread();
  TWinThread(const TWinThread&) = delete;
  TWinThread& operator=(const TWinThread&) = delete;

  int32_t Attributes = 0;  // creation flags of each worker (CREATE_SUSPENDED ...)
  bool CallOnKill = false;
  int32_t StackSize = 0;  // 0 or below the system's minimum: the default stack
  int32_t TimeOut = -1;   // ms Spawn waits for each new thread to start; negative: no limit
  TSafeExecCode SafeExecCode;
  TWinThreadException ThreadException;
  TWinThreadEvent ThreadProc;
  TWinThreadEvent ThreadTerminate;

  // The new worker's handle (valid until its end has been handled), or
  // null when no ThreadProc is assigned. Throws std::runtime_error.
  platform::HANDLE Spawn(void* Param);
  // From a worker: has SafeExecCode(Param) run on the window's thread.
  void SafeExec(int32_t Param);
  // Stops every running worker; false when one still runs.
  bool KillThreads();
  // WAIT_OBJECT_0 once every listed worker has ended, else WAIT_TIMEOUT or
  // WAIT_FAILED.
  uint32_t WaitForThreads(uint32_t Milliseconds = platform::INFINITE);

  virtual void Lock();
  virtual void Unlock();

  platform::HWND Handle() const { return window_->Handle(); }

 private:
  static uint32_t ThreadEntry(TWinThreadInfo* record);
  int32_t WatchProc(const TWinThreadParam& ThreadInfo);
  platform::LRESULT WindowProc(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);
  void ReleaseEndedWatchers();
  void StopAndRelease(TWinThreadInfo* worker, TWinThreadInfo* watcher);

  std::vector<TWinThreadInfo*> Threads;
  std::vector<TWinThreadInfo*> Watchers;
  platform::HANDLE Mutex = nullptr;
  platform::HANDLE StartEvent = nullptr;
  std::atomic<bool> Destroying{false};
  std::unique_ptr<platform::TWindow> window_;
};
