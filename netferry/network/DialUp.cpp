#include "netferry/network/DialUp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "netferry/core/Activity.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/Threads.h"

TDialState* DialState = nullptr;

std::atomic<THRasConn> OwnConnection{NoConnection};
std::atomic<bool> OwnDialled{false};
std::atomic<bool> DialBusy{false};
std::atomic<bool> HangUpBusy{false};
std::atomic<bool> StopRequested{false};

namespace {

constexpr const char* RasLibraryName = "rasapi32.dll";
constexpr uint32_t RasConnSize = 412;
constexpr uint32_t MaxConnections = 10;

using TRasHangUp = uint32_t (*)(THRasConn Connection);

platform::TMutex loaderMutex;
TDialupLoader loader;

TDialupLoader CurrentLoader() {
  platform::TLockGuard lock(loaderMutex);
  return loader;
}

// The library handle of one operation, freed when the operation ends.
class TLibrary {
 public:
  TLibrary() : loader_(CurrentLoader()) {
    if (loader_.Load) handle_ = loader_.Load(RasLibraryName);
  }
  ~TLibrary() {
    if (handle_ && loader_.Free) loader_.Free(handle_);
  }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  TModuleHandle Handle() const { return handle_; }
  template <class TFunction>
  TFunction Function(std::string_view name) const {
    if (!handle_ || !loader_.Function) return nullptr;
    return reinterpret_cast<TFunction>(loader_.Function(handle_, name));
  }

 private:
  TDialupLoader loader_;
  TModuleHandle handle_ = nullptr;
};

// The busy flags are polled every 10 ms while the thread's messages are
// handled, so a dial on this thread can still finish.
void WaitRound() {
  platform::Sleep(10);
  platform::ProcessMessages();
}

void Log(std::string_view line) { WriteActivity(false, line); }

std::string EntryNameText(const char* name, std::size_t size) { return std::string(name, strnlen(name, size)); }

}  // namespace

void SetDialupLoader(TDialupLoader Loader) {
  platform::TLockGuard lock(loaderMutex);
  loader = std::move(Loader);
}

platform::LRESULT RasEventWndProc(TDialState& State, uint32_t Msg, platform::WPARAM WParam,
                                  platform::LPARAM LParam) {
  if (State.DialEventMessage != 0 && Msg == State.DialEventMessage) {
    constexpr platform::WPARAM RasConnected = 8192;
    if (!State.Connected) State.Connected = WParam == RasConnected;
    if (LParam != 0) State.LastResult = static_cast<uint32_t>(LParam);
    return 0;
  }
  return platform::DefWindowProc(State.Window, Msg, WParam, LParam);
}

void DialNetwork(TDialState& State) {
  while (DialBusy) WaitRound();
  if (OwnConnection != NoConnection) return;

  DialBusy = true;
  StopRequested = false;
  {
    platform::TWindow window([&State](uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
      return RasEventWndProc(State, msg, wParam, lParam);
    });
    State.Window = window.Handle();
    State.DialEventMessage = platform::RegisterWindowMessage("RASDIALEVENT");
    TLibrary library;
    State.Library = library.Handle();
    State.EnumEntries = library.Function<TRasEnumEntries>("RasEnumEntriesA");
    // Without the library or its phone-book function nothing is dialled and
    // nothing is said. Dialling through a library (phone book, attempts,
    // the connected window) is not built yet: with one, nothing is dialled
    // either.
    State.Library = nullptr;
    State.EnumEntries = nullptr;
    State.Window = nullptr;
  }
  DialBusy = false;
}

void HangUp(TDialState& State, bool AllConnections, bool SetStop) {
  while (HangUpBusy) {
    StopRequested = true;
    WaitRound();
  }
  HangUpBusy = true;
  State.Connected = false;
  if (SetStop) StopRequested = true;
  {
    TLibrary library;
    if (library.Handle()) {
      bool done = false;
      if (AllConnections) {
        const auto enumConnections = library.Function<TRasEnumConnections>("RasEnumConnectionsA");
        if (enumConnections) {
          State.EnumConnections = enumConnections;
          for (TRasConn& c : State.Connections) c = TRasConn();
          State.Connections[0].Size = RasConnSize;
          uint32_t size = RasConnSize * MaxConnections;
          State.ConnectionCount = 0;
          State.LastResult = enumConnections(State.Connections, &size, &State.ConnectionCount);
          if (State.LastResult != 0 || State.ConnectionCount == 0) {
            Log("-- No connections");
          } else if (const auto hangUp = library.Function<TRasHangUp>("RasHangUpA")) {
            const uint32_t count = std::min(State.ConnectionCount, MaxConnections);
            for (uint32_t i = 0; i < count; ++i) {
              const TRasConn& c = State.Connections[i];
              Log("-- Hanging up: " + EntryNameText(c.EntryName, sizeof c.EntryName));
              hangUp(c.Handle);
            }
          }
          State.EnumConnections = nullptr;
          done = true;
        }
      } else {
        Log("-- Hanging up own connection");
        if (const auto hangUp = library.Function<TRasHangUp>("RasHangUpA")) {
          if (OwnConnection != NoConnection) hangUp(OwnConnection);
          done = true;
        }
      }
      if (done) {
        OwnConnection = NoConnection;
        OwnDialled = false;
      }
    }
  }
  HangUpBusy = false;
}
