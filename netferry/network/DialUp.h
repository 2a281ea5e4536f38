// Dial-up networking: the dial state record, the connection this program
// dialled or adopted, and DialNetwork / HangUp. The dial-up library is
// loaded by name for each operation; without it only dialling fails.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "netferry/core/Stopwatch.h"
#include "platform/dialup/api/RasApi.h"
#include "platform/messages/Messages.h"

constexpr THRasConn NoConnection = ~THRasConn(0);

using TModuleHandle = void*;

// Created zero-filled at start; lives until the message loop has ended.
struct TDialState {
  TModuleHandle Library = nullptr;
  uint32_t LastResult = 0;
  uint32_t EntryCount = 0;
  TRasEntryName Entries[25] = {};
  TRasEnumEntries EnumEntries = nullptr;
  uint32_t DialEventMessage = 0;
  platform::HWND Window = nullptr;
  TRasEnumConnections EnumConnections = nullptr;
  TRasConn Connections[10] = {};
  uint32_t ConnectionCount = 0;
  bool AlreadyOnline = false;
  // Set on the dial task's thread, read by the handler that waits for it.
  std::atomic<bool> Connected{false};
  uint16_t LastShownSecond = 0;
  // Of the dial's waits: their countdowns and the seconds the link took.
  TStopwatch Stopwatch;
};

extern TDialState* DialState;

// One operation at a time: a mutex. Those who only need to know whether the
// operation runs (task control waits for the end of a dial) read it as a
// flag.
class TBusyLock {
 public:
  TBusyLock() = default;
  TBusyLock(const TBusyLock&) = delete;
  TBusyLock& operator=(const TBusyLock&) = delete;

  bool TryAcquire();
  // Waits for the lock while the calling thread's messages are handled.
  void Acquire();
  void Release();
  explicit operator bool() const { return holds_.load() > 0; }

 private:
  platform::HANDLE Mutex();
  std::atomic<platform::HANDLE> mutex_{nullptr};
  std::atomic<int> holds_{0};
};

extern std::atomic<THRasConn> OwnConnection;
extern std::atomic<bool> OwnDialled;
extern TBusyLock DialBusy;
extern TBusyLock HangUpBusy;
// A stop was asked for: ends dial waits and retries.
extern std::atomic<bool> StopRequested;

// Where a dial shows its waits: the receive side's time-out field counting
// down. The program binds it to the main window; an empty text empties it.
class TDialProgress {
 public:
  virtual ~TDialProgress() = default;
  virtual void ShowCountdown(std::string_view Text) = 0;
};

// Dials the entry AUTODIAL names. Afterwards: Connected set = online;
// StopRequested set = gave up; neither = did not begin.
void DialNetwork(TDialState& State, TDialProgress& Progress);
// Hangs up every active connection, or only OwnConnection. A failed dial
// attempt passes SetStop false: its hang-up is no stop request.
void HangUp(TDialState& State, bool AllConnections, bool SetStop = true);
// The dial-event window's procedure, bound to State.
platform::LRESULT RasEventWndProc(TDialState& State, uint32_t Msg, platform::WPARAM WParam,
                                  platform::LPARAM LParam);

// The dial-up library. Load gives null when the library is not there; Function
// gives null for a function it lacks. Empty members: the platform's loader
// (platform/dialup), which finds the library built beside the programs.
struct TDialupLoader {
  std::function<TModuleHandle(std::string_view Name)> Load;
  std::function<void*(TModuleHandle Library, std::string_view Function)> Function;
  std::function<void(TModuleHandle Library)> Free;
};
void SetDialupLoader(TDialupLoader Loader);
