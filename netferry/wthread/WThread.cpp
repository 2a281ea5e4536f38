#include "netferry/wthread/WThread.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "platform/runtime/RunError.h"

using namespace platform;

namespace {

// A thread that was told to stop gets this long to do so before whatever
// it may still read is left to it rather than released.
constexpr uint32_t kStopWaitMs = 1000;

void Erase(std::vector<TWinThreadInfo*>& list, const TWinThreadInfo* record) {
  auto it = std::find(list.begin(), list.end(), record);
  if (it != list.end()) list.erase(it);
}

// Duplicated handles, closed however the wait ends.
struct THandleSet {
  std::vector<HANDLE> Handles;
  ~THandleSet() {
    for (HANDLE h : Handles) CloseHandle(h);
  }
  void Add(HANDLE h) {
    if (HANDLE copy = DuplicateHandle(h)) Handles.push_back(copy);
  }
};

// Not a wait, so never where a stop request acts: callers hold the lock or
// are half-way through a list. The component's threads never end with
// STILL_ACTIVE (their entry returns 0; a stopped one ends with -1).
bool StillRuns(HANDLE thread) {
  uint32_t code = 0;
  return GetExitCodeThread(thread, code) && code == STILL_ACTIVE;
}

// Held for a scope, released also when an exception or a stop request
// leaves it.
class TLockScope {
 public:
  explicit TLockScope(TWinThread& owner) : owner_(owner) { owner_.Lock(); }
  ~TLockScope() { owner_.Unlock(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

 private:
  TWinThread& owner_;
};

}  // namespace

TWinThread::TWinThread()
    : Mutex(CreateMutex(false)),
      StartEvent(CreateEvent(false, false)),
      window_(std::make_unique<TWindow>(
          [this](uint32_t msg, WPARAM wParam, LPARAM lParam) { return WindowProc(msg, wParam, lParam); })) {}

TWinThread::~TWinThread() {
  // Nothing here may be cut short by a stop request for this thread.
  TNoCancel noCancel;
  Destroying = true;
  try {
    WaitForThreads();
  } catch (const std::runtime_error&) {
    // The lock could not be taken: go on with what is left.
  }

  THandleSet watchers;
  for (auto it = Watchers.rbegin(); it != Watchers.rend(); ++it) {
    if (StillRuns((*it)->Handle)) TerminateThread((*it)->Handle, static_cast<uint32_t>(-1));
    watchers.Add((*it)->Handle);
  }
  // A watcher still waiting to report its worker's end is released here
  // (the report is withdrawn); the wait serves it meanwhile.
  bool allEnded = watchers.Handles.empty() ||
                  WaitForMultipleObjects(static_cast<uint32_t>(watchers.Handles.size()), watchers.Handles.data(),
                                         true, kStopWaitMs, true) == WAIT_OBJECT_0;
  if (allEnded) {
    for (auto it = Watchers.rbegin(); it != Watchers.rend(); ++it) {
      CloseHandle((*it)->Handle);
      delete *it;
    }
    // Workers whose watcher was stopped before it released them.
    for (TWinThreadInfo* worker : Threads) {
      CloseHandle(worker->Handle);
      CloseHandle(worker->ReleaseSignal);
      delete worker;
    }
  }
  // Otherwise a watcher still runs and may read the records: they are left.
  Watchers.clear();
  Threads.clear();
  CloseHandle(Mutex);
  CloseHandle(StartEvent);
}

void TWinThread::Lock() {
  const uint32_t result = WaitForSingleObject(Mutex, INFINITE);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) throw std::runtime_error("Could not obtain lock mutex");
}

void TWinThread::Unlock() { ReleaseMutex(Mutex); }

HANDLE TWinThread::Spawn(void* Param) {
  if (!ThreadProc) return nullptr;
  TLockScope lock(*this);
  ReleaseEndedWatchers();

  auto* worker = new TWinThreadInfo;
  worker->Owner = this;
  worker->Proc = ThreadProc;
  worker->Param = Param;
  worker->StartSignal = StartEvent;
  worker->HoldUntilReleased = true;
  worker->ReleaseSignal = CreateEvent(true, false);
  Threads.push_back(worker);
  ResetEvent(StartEvent);

  TWinThreadInfo* watcher = nullptr;
  struct TCleanUp {
    TWinThread& Owner;
    TWinThreadInfo*& Worker;
    TWinThreadInfo*& Watcher;
    bool Done = false;
    ~TCleanUp() {
      if (!Done) Owner.StopAndRelease(Worker, Watcher);
    }
  } cleanUp{*this, worker, watcher};

  const uint32_t wait = TimeOut < 0 ? INFINITE : static_cast<uint32_t>(TimeOut);
  // Every thread starts held, so its handle is in its record before it
  // copies the record.
  worker->Handle = CreateThread([worker] { return ThreadEntry(worker); },
                                StackSize > 0 ? static_cast<std::size_t>(StackSize) : 0,
                                static_cast<uint32_t>(Attributes) | CREATE_SUSPENDED);
  if (!worker->Handle) throw std::runtime_error("Could not create thread");
  if (!(static_cast<uint32_t>(Attributes) & CREATE_SUSPENDED)) ResumeThread(worker->Handle);
  if (WaitForSingleObject(StartEvent, wait) != WAIT_OBJECT_0) throw std::runtime_error("Spawn event not triggered");

  watcher = new TWinThreadInfo;
  watcher->Owner = this;
  watcher->Proc = [this](TWinThread*, const TWinThreadParam& ThreadInfo) { return WatchProc(ThreadInfo); };
  watcher->Param = worker;
  watcher->StartSignal = StartEvent;
  watcher->HoldUntilReleased = false;
  Watchers.push_back(watcher);
  ResetEvent(StartEvent);

  watcher->Handle = CreateThread([watcher] { return ThreadEntry(watcher); }, 0, CREATE_SUSPENDED);
  if (!watcher->Handle) throw std::runtime_error("Could not create thread 2");
  ResumeThread(watcher->Handle);
  if (WaitForSingleObject(StartEvent, wait) != WAIT_OBJECT_0) throw std::runtime_error("Spawn event not triggered");

  SetEvent(worker->ReleaseSignal);
  cleanUp.Done = true;
  return worker->Handle;
}

// Under the lock, for a Spawn that failed: stops what it started and takes
// the records out of the lists.
void TWinThread::StopAndRelease(TWinThreadInfo* worker, TWinThreadInfo* watcher) {
  TNoCancel noCancel;
  THandleSet started;
  for (TWinThreadInfo* record : {worker, watcher}) {
    if (!record || !record->Handle) continue;
    TerminateThread(record->Handle, static_cast<uint32_t>(-1));
    started.Add(record->Handle);
  }
  const bool ended = started.Handles.empty() ||
                     WaitForMultipleObjects(static_cast<uint32_t>(started.Handles.size()), started.Handles.data(),
                                            true, kStopWaitMs) == WAIT_OBJECT_0;
  Erase(Threads, worker);
  Erase(Watchers, watcher);
  if (!ended) return;  // a thread that did not stop may still read its record
  for (TWinThreadInfo* record : {worker, watcher}) {
    if (!record) continue;
    if (record->Handle) CloseHandle(record->Handle);
    if (record->ReleaseSignal) CloseHandle(record->ReleaseSignal);
    delete record;
  }
}

// Under the lock: the records of watchers that have ended are of no more
// use, and a component that runs for weeks would otherwise keep one per task.
void TWinThread::ReleaseEndedWatchers() {
  auto ended = [](TWinThreadInfo* watcher) {
    if (StillRuns(watcher->Handle)) return false;
    CloseHandle(watcher->Handle);
    delete watcher;
    return true;
  };
  Watchers.erase(std::remove_if(Watchers.begin(), Watchers.end(), ended), Watchers.end());
}

uint32_t TWinThread::ThreadEntry(TWinThreadInfo* record) {
  const TWinThreadInfo info = *record;
  const TWinThreadParam param{info.Owner, info.Param, info.Handle};
  SetEvent(info.StartSignal);
  if (info.HoldUntilReleased) WaitForSingleObject(info.ReleaseSignal, INFINITE);

  auto report = [&info](const std::exception& e) {
    SendMessage(info.Owner->Handle(), WM_THREADEXCEPTION, reinterpret_cast<WPARAM>(&info),
                reinterpret_cast<LPARAM>(&e));
  };
  try {
    info.Proc(info.Owner, param);
  } catch (const std::bad_alloc& e) {
    if (FatalPolicyEnabled()) RunError(reOutOfMemory);
    report(e);
  } catch (const std::exception& e) {
    report(e);
  } catch (...) {
    if (CaughtThreadStop()) throw;  // a stop request: the thread must end
    report(std::runtime_error("Unknown exception"));
  }
  return 0;
}

int32_t TWinThread::WatchProc(const TWinThreadParam& ThreadInfo) {
  auto* worker = static_cast<TWinThreadInfo*>(ThreadInfo.Param);
  if (WaitForSingleObject(worker->Handle, INFINITE) != WAIT_OBJECT_0)
    throw std::runtime_error("Wait for thread failed");
  const bool killed = std::atomic_ref<bool>(worker->Killed).load();
  if (!Destroying && ThreadTerminate && (!killed || CallOnKill))
    SendMessage(Handle(), WM_THREADENDED, reinterpret_cast<WPARAM>(worker), 0);
  TLockScope lock(*this);
  Erase(Threads, worker);
  CloseHandle(worker->Handle);
  CloseHandle(worker->ReleaseSignal);
  delete worker;
  return 0;
}

LRESULT TWinThread::WindowProc(uint32_t msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SAFEEXEC:
      if (SafeExecCode) SafeExecCode(static_cast<int32_t>(wParam));
      return 0;
    case WM_THREADENDED: {
      // Once destruction has begun the owner may be half gone: no events.
      if (Destroying || !ThreadTerminate) return 0;
      const auto* record = reinterpret_cast<const TWinThreadInfo*>(wParam);
      ThreadTerminate(this, TWinThreadParam{record->Owner, record->Param, record->Handle});
      return 0;
    }
    case WM_THREADEXCEPTION:
      if (Destroying || !ThreadException) return 0;
      ThreadException(this, *reinterpret_cast<const TWinThreadInfo*>(wParam),
                      *reinterpret_cast<const std::exception*>(lParam));
      return 0;
    default:
      return DefWindowProc(Handle(), msg, wParam, lParam);
  }
}

void TWinThread::SafeExec(int32_t Param) {
  PostMessage(Handle(), WM_SAFEEXEC, static_cast<WPARAM>(static_cast<uint32_t>(Param)), 0);
}

bool TWinThread::KillThreads() {
  bool result = true;
  THandleSet watchersOfStopped;
  {
    TLockScope lock(*this);
    for (TWinThreadInfo* worker : Threads) {
      // A worker that already ended is not waited for: this may run inside
      // its own ThreadTerminate.
      if (!StillRuns(worker->Handle)) continue;
      std::atomic_ref<bool>(worker->Killed).store(true);
      bool stopped = TerminateThread(worker->Handle, static_cast<uint32_t>(-1));
      if (!stopped && WaitForSingleObject(worker->Handle, kStopWaitMs, true) == WAIT_TIMEOUT)
        stopped = TerminateThread(worker->Handle, static_cast<uint32_t>(-1));
      if (!stopped && StillRuns(worker->Handle)) {
        result = false;
        continue;
      }
      for (TWinThreadInfo* watcher : Watchers)
        if (watcher->Param == worker) watchersOfStopped.Add(watcher->Handle);
    }
  }
  // A stopped worker ends at its next wait; its watcher then takes its
  // record out of Threads and ends. One that never waits is not waited for
  // beyond the bound.
  if (!watchersOfStopped.Handles.empty() &&
      WaitForMultipleObjects(static_cast<uint32_t>(watchersOfStopped.Handles.size()),
                             watchersOfStopped.Handles.data(), true, kStopWaitMs, true) != WAIT_OBJECT_0)
    result = false;

  TLockScope lock(*this);
  for (TWinThreadInfo* worker : Threads)
    if (StillRuns(worker->Handle)) result = false;
  return result;
}

uint32_t TWinThread::WaitForThreads(uint32_t Milliseconds) {
  THandleSet workers;
  {
    TLockScope lock(*this);
    for (TWinThreadInfo* worker : Threads) workers.Add(worker->Handle);
  }
  if (workers.Handles.empty()) return WAIT_OBJECT_0;
  // Served meanwhile: a worker reporting an exception, a watcher reporting an end.
  return WaitForMultipleObjects(static_cast<uint32_t>(workers.Handles.size()), workers.Handles.data(), true,
                                Milliseconds, true);
}
