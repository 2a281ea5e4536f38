// Threads and the objects threads wait for: thread handles, events and
// mutexes, waits on one or several of them with a time-out, termination of
// a thread, and sleeping. Every wait here follows the clock seam, so a test
// clock decides when a time-out has passed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

// A handle names a thread, an event or a mutex. Handles are never reused, so
// a stale one fails instead of naming a new object.
struct THandleObject;
using HANDLE = THandleObject*;

constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t STILL_ACTIVE = 259;
constexpr uint32_t CREATE_SUSPENDED = 4;

// The layer's own number for the calling thread (never 0).
uint32_t GetCurrentThreadId();

// Starts a thread running start. A stackSize below the system's minimum
// means the default stack; a larger one is rounded up to whole pages.
// CREATE_SUSPENDED holds the thread until ResumeThread. Other flags are
// accepted and ignored. Null when the thread cannot be created.
using TThreadStart = std::function<uint32_t()>;
HANDLE CreateThread(TThreadStart start, std::size_t stackSize = 0, uint32_t flags = 0,
                    uint32_t* threadId = nullptr);
// The stack size CreateThread asks the system for (0 = its default).
std::size_t EffectiveStackSize(std::size_t requested);
// Returns the previous suspend count, or 0xFFFFFFFF for a bad handle.
uint32_t ResumeThread(HANDLE thread);
// Asks the thread to stop at its next wait or sleep of this layer; its exit
// code becomes exitCode. Deferred: the thread may still run when this
// returns. A thread that never waits again is not stopped.
bool TerminateThread(HANDLE thread, uint32_t exitCode);
// STILL_ACTIVE while the thread runs.
bool GetExitCodeThread(HANDLE thread, uint32_t& exitCode);

// An event: auto-reset (released by the one wait it satisfies) or manual.
HANDLE CreateEvent(bool manualReset, bool initialState);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// A mutex: one owning thread at a time, which may take it again. A mutex
// whose owner ends is handed on with WAIT_ABANDONED_0.
HANDLE CreateMutex(bool initialOwner);
bool ReleaseMutex(HANDLE mutex);

bool CloseHandle(HANDLE handle);
// Another handle for the same object, closed on its own.
HANDLE DuplicateHandle(HANDLE handle);

// WAIT_OBJECT_0 + index of the object that satisfied the wait (the first
// of them when all were asked for), WAIT_ABANDONED_0 + index for an
// abandoned mutex, WAIT_TIMEOUT, or WAIT_FAILED for a bad handle or none.
// With handleSentMessages the thread handles the window messages sent to
// it meanwhile, so a thread that waits for another can still serve it.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds,
                             bool handleSentMessages = false);
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll,
                                uint32_t milliseconds, bool handleSentMessages = false);

// Sleep(0) gives up the rest of the time slice.
void Sleep(uint32_t milliseconds);

// A TerminateThread stop unwinds the thread's stack like an exception that
// only catch (...) sees, and that must be rethrown so the thread ends:
//   catch (...) { if (CaughtThreadStop()) throw; ... }
// True from the moment a stop begins to unwind the calling thread.
// Handlers of named types (std::exception ...) never see the stop.
bool CaughtThreadStop();

// Within its scope the calling thread's waits are not cancellation points:
// a destructor that waits cannot be cut short by TerminateThread.
class TNoCancel {
 public:
  TNoCancel();
  ~TNoCancel();
  TNoCancel(const TNoCancel&) = delete;
  TNoCancel& operator=(const TNoCancel&) = delete;
};

namespace testing {
// Fault seam: after the next skip calls of CreateThread succeed, the count
// calls that follow fail.
void FailThreadCreations(int count, int skip = 0);
}  // namespace testing

}  // namespace platform
