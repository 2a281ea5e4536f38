// Dial-up networking: the dial state record, the connection this program
// dialled or adopted, and DialNetwork / HangUp. The dial-up library is
// loaded by name for each operation through the loader below; without a
// library (the default until the dial-up layer is there) only dialling fails.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/messages/Messages.h"

// A connection handle of the dial-up library.
using THRasConn = uintptr_t;
constexpr THRasConn NoConnection = ~THRasConn(0);

// The library's records as the program hands them over.
struct TRasEntryName {
  uint32_t Size = 0;  // 264
  char EntryName[257] = {};
};

struct TRasConn {
  uint32_t Size = 0;  // 412
  THRasConn Handle = 0;
  char EntryName[257] = {};
  char DeviceType[17] = {};
  char DeviceName[129] = {};
};

using TRasEnumEntries = uint32_t (*)(const char* Reserved, const char* Phonebook, TRasEntryName* Entries,
                                     uint32_t* BufferSize, uint32_t* Count);
using TRasEnumConnections = uint32_t (*)(TRasConn* Connections, uint32_t* BufferSize, uint32_t* Count);

using TModuleHandle = void*;

// Created zero-filled at start; lives until the message loop has ended.
struct TDialState {
  TModuleHandle Library = nullptr;
  uint32_t LastResult = 0;
  uint32_t EntryCount = 0;
  TRasEntryName Entries[25];
  TRasEnumEntries EnumEntries = nullptr;
  uint32_t DialEventMessage = 0;
  platform::HWND Window = nullptr;
  TRasEnumConnections EnumConnections = nullptr;
  TRasConn Connections[10];
  uint32_t ConnectionCount = 0;
  bool AlreadyOnline = false;
  // Set on the dial task's thread, read by the handler that waits for it.
  std::atomic<bool> Connected{false};
  uint16_t LastShownSecond = 0;
};

extern TDialState* DialState;

extern std::atomic<THRasConn> OwnConnection;
extern std::atomic<bool> OwnDialled;
extern std::atomic<bool> DialBusy;
extern std::atomic<bool> HangUpBusy;
// A stop was asked for: ends dial waits and retries.
extern std::atomic<bool> StopRequested;

// Dials the entry AUTODIAL names. Afterwards: Connected set = online;
// StopRequested set = gave up; neither = did not begin.
void DialNetwork(TDialState& State);
// Hangs up every active connection, or only OwnConnection. A failed dial
// attempt passes SetStop false: its hang-up is no stop request.
void HangUp(TDialState& State, bool AllConnections, bool SetStop = true);
// The dial-event window's procedure, bound to State.
platform::LRESULT RasEventWndProc(TDialState& State, uint32_t Msg, platform::WPARAM WParam,
                                  platform::LPARAM LParam);

// The dial-up library. Load gives null when the library is not there; Function
// gives null for a function it lacks. Empty members: the defaults, which
// find no library.
struct TDialupLoader {
  std::function<TModuleHandle(std::string_view Name)> Load;
  std::function<void*(TModuleHandle Library, std::string_view Function)> Function;
  std::function<void(TModuleHandle Library)> Free;
};
void SetDialupLoader(TDialupLoader Loader);
