/*
 * Dials a phone book entry through the RAS library and hangs connections up again. DialNetwork
 * takes DialBusy, opens a window for the library's events and runs Dial. The events arrive while
 * CountDown pumps messages; RasEventWndProc records them as Connected or LastResult in the shared
 * TDialState, and that ends the wait. HangUp has a lock of its own, so another thread can call it
 * during a dial, and it sets StopRequested to end the waits and retries. OwnConnection carries the
 * handle from a dial to the later hang-up.
 */
#include "netferry/network/DialUp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "platform/dialup/Loader.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/Threads.h"

TDialState* DialState = nullptr;

// NoConnection means there is nothing of ours to hang up. An adopted connection is kept here too,
// but OwnDialled stays false for it.
std::atomic<THRasConn> OwnConnection{NoConnection};
std::atomic<bool> OwnDialled{false};
TBusyLock DialBusy;
TBusyLock HangUpBusy;
std::atomic<bool> StopRequested{false};

namespace {

constexpr const char* RasLibraryName = "rasapi32.dll";
// Has to match the length of TDialState::Entries, as MaxConnections has to match Connections: the
// byte sizes given to the library are computed from them, and a larger value would let it write
// past the arrays.
constexpr uint32_t MaxEntries = 25;
// Bounds the second listing of a long phone book (AUTODIAL reaches 255).
constexpr uint32_t MaxPhonebookEntries = 4096;
constexpr uint32_t MaxConnections = 10;
// The dial waits look at the stop request and the countdown this often.
constexpr uint32_t DialRoundMs = 100;
constexpr std::size_t CaptionLimit = 29;

platform::TMutex loaderMutex;
TDialupLoader loader;

// Copies under the mutex, so that an operation keeps one complete loader even when SetDialupLoader
// replaces it meanwhile.
TDialupLoader CurrentLoader() {
  platform::TLockGuard lock(loaderMutex);
  return loader;
}

// The library handle of one operation, freed when the operation ends.
class TLibrary {
 public:
  TLibrary() : loader_(CurrentLoader()) {
    handle_ = loader_.Load ? loader_.Load(RasLibraryName) : platform::dialup::LoadLibrary(RasLibraryName);
  }
  ~TLibrary() {
    if (!handle_) return;
    // A handle from a custom Load without a Free is left alone, as the platform's loader did not
    // give it out.
    if (loader_.Free)
      loader_.Free(handle_);
    else if (!loader_.Load)
      platform::dialup::FreeLibrary(handle_);
  }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  TModuleHandle Handle() const { return handle_; }
  template <class TFunction>
  TFunction Function(std::string_view name) const {
    if (!handle_) return nullptr;
    // A custom handle is never looked up by the platform's loader: without a Function member each
    // name gives null.
    if (loader_.Load) return loader_.Function ? reinterpret_cast<TFunction>(loader_.Function(handle_, name)) : nullptr;
    return reinterpret_cast<TFunction>(platform::dialup::GetProcAddress(handle_, name));
  }

 private:
  TDialupLoader loader_;
  TModuleHandle handle_ = nullptr;
};

// Releases a busy lock however the operation ends (a killed worker too).
class THold {
 public:
  // The lock must be held already; this only takes on the duty to release it.
  explicit THold(TBusyLock& lock) : lock_(lock) {}
  ~THold() {
    // A cancellation in the middle of the release could leave the count and the mutex in
    // disagreement.
    platform::TNoCancel noCancel;
    lock_.Release();
  }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;

 private:
  TBusyLock& lock_;
};

void Log(std::string_view line) { WriteActivity(false, line); }

// A name may fill its whole array without a terminating zero, so the length is bounded by the
// field.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// A dial wait: counts down from limit seconds in the progress's countdown
// while the thread's messages (the dial events) are handled; ends on the
// stop request, on done, or when more than limit seconds have passed.
template <class TDone>
void CountDown(TDialState& State, TDialProgress& progress, uint16_t limit, TDone done) {
  State.Stopwatch.Start();
  State.LastShownSecond = 0;
  for (;;) {
    // The dial events are handled in here, on this thread, so the conditions are tested
    // afterwards.
    platform::PumpMessages(DialRoundMs);
    const int32_t elapsed = State.Stopwatch.Seconds();
    // With a limit of 60 the field shows 59 after one second and 0 after sixty; the wait ends once
    // the stopwatch reads 61.
    if (done() || StopRequested || elapsed > limit) break;
    if (elapsed != State.LastShownSecond) {
      State.LastShownSecond = static_cast<uint16_t>(elapsed);
      progress.ShowCountdown(std::to_string(static_cast<int32_t>(limit) - elapsed));
    }
  }
  progress.ShowCountdown("");
}

// FindWindow is given this text, so it has to agree with the title of the connection's window.
std::string ConnectedCaption(const std::string& entry) {
  std::string caption = std::string(Configuration.ConnectText) + entry;
  if (caption.size() > CaptionLimit) caption = caption.substr(0, CaptionLimit - 1) + "...";
  return caption;
}

// Lists the active connections into State; the library's result.
uint32_t EnumerateConnections(TDialState& State) {
  for (TRasConn& c : State.Connections) c = TRasConn();
  // The library reads the record size from the first element to know which layout it has to fill.
  State.Connections[0].Size = RasConnSize;
  uint32_t size = RasConnSize * MaxConnections;
  State.ConnectionCount = 0;
  State.LastResult = State.EnumConnections(State.Connections, &size, &State.ConnectionCount);
  return State.LastResult;
}

// The library's count can exceed the records that fit, so loops over Connections use this bound.
uint32_t ConnectionsListed(const TDialState& State) { return std::min(State.ConnectionCount, MaxConnections); }

// Steps 3 to 12 of a dial; a return is the end of the operation.
void Dial(TDialState& State, TDialProgress& progress, const TLibrary& library) {
  State.EnumEntries = library.Function<TRasEnumEntries>("RasEnumEntriesA");
  if (!State.EnumEntries) return;

  for (TRasEntryName& e : State.Entries) e = TRasEntryName();
  State.Entries[0].Size = RasEntryNameSize;
  uint32_t size = RasEntryNameSize * MaxEntries;
  State.EntryCount = 0;
  State.LastResult = State.EnumEntries(nullptr, nullptr, State.Entries, &size, &State.EntryCount);
  // A phone book longer than the state's 25 records is read again into a
  // list of its own, so any entry AUTODIAL can name is dialled; the state
  // keeps the first 25 for the listing.
  std::vector<TRasEntryName> all;
  // The book may grow between two readings, hence up to three tries. The count left by the failed
  // call sizes the next list: 40 entries get 40 records, and at least 26 are provided whatever the
  // count says.
  for (int again = 0; again < 3 && State.LastResult == RasErrorBufferTooSmall; ++again) {
    all.assign(std::clamp<uint32_t>(State.EntryCount, MaxEntries + 1, MaxPhonebookEntries), TRasEntryName());
    all[0].Size = RasEntryNameSize;
    size = static_cast<uint32_t>(all.size()) * RasEntryNameSize;
    State.EntryCount = 0;
    State.LastResult = State.EnumEntries(nullptr, nullptr, all.data(), &size, &State.EntryCount);
  }
  if (State.LastResult == 0 && !all.empty())
    std::copy_n(all.begin(), std::min<std::size_t>(MaxEntries, all.size()), State.Entries);
  if (State.LastResult != 0) {
    Log("-- No dialup networking installed");
    return;
  }
  const uint32_t entryCount = std::min(State.EntryCount, MaxEntries);
  // AUTODIAL 0 asks for no dial; a dial started anyway has no entry. Taken
  // once: a reading of the other side may set it meanwhile.
  const uint8_t autoDial = Configuration.AutoDial;
  if (autoDial == 0) return;
  // AUTODIAL counts from 1. A number past the end lists the entries with their numbers, at most
  // 25, and switches dialling off.
  if (autoDial > State.EntryCount) {
    Log("-- AutoDial number not set correctly: " + std::to_string(autoDial));
    for (uint32_t i = 0; i < entryCount; ++i)
      Log("-- " + std::to_string(i + 1) + " = " +
          FieldText(State.Entries[i].EntryName, sizeof State.Entries[i].EntryName));
    Configuration.AutoDial = 0;
    return;
  }
  // Entry 30 is all[29]. A number over 25 passes the test above only when the longer reading has
  // filled that list.
  const TRasEntryName chosen = autoDial <= MaxEntries ? State.Entries[autoDial - 1] : all[autoDial - 1];
  const std::string entry = FieldText(chosen.EntryName, sizeof chosen.EntryName);
  Log("-- Dial entry: " + entry);

  State.EnumConnections = library.Function<TRasEnumConnections>("RasEnumConnectionsA");
  if (!State.EnumConnections || EnumerateConnections(State) != 0) return;
  State.AlreadyOnline = false;
  // An entry that is already connected is taken over by its handle instead of being dialled a
  // second time.
  for (uint32_t i = 0; i < ConnectionsListed(State) && !State.AlreadyOnline; ++i) {
    const TRasConn& c = State.Connections[i];
    if (FieldText(c.EntryName, sizeof c.EntryName) == entry && c.Handle != OwnConnection) {
      State.AlreadyOnline = true;
      OwnConnection = c.Handle;
    }
  }
  if (State.AlreadyOnline) {
    // Adopted, not dialled: never hung up at the end of the tasks.
    Configuration.AutoDial = 0;
    Log("-- We are already online");
    State.Connected = true;
    return;
  }

  Log("-- Dialling network...");
  const auto getParams = library.Function<TRasGetEntryDialParams>("RasGetEntryDialParamsA");
  const auto setParams = library.Function<TRasSetEntryDialParams>("RasSetEntryDialParamsA");
  const auto rasDial = library.Function<TRasDial>("RasDialA");
  // Checked together, so that a library lacking one of them ends the dial before any parameters
  // are touched.
  if (!getParams || !setParams || !rasDial) return;

  TRasDialParams params = {};
  params.Size = RasDialParamsSize;
  std::memcpy(params.EntryName, chosen.EntryName, sizeof params.EntryName);
  int32_t passwordSaved = 0;
  State.LastResult = getParams(nullptr, &params, &passwordSaved);
  if (State.LastResult != 0) {
    Log("-- Error getting dial parameters");
    OwnConnection = NoConnection;
    return;
  }
  // With no saved password the entry is stored with an empty one, and the 1 asks the library to
  // remove the stored password.
  if (!passwordSaved) {
    params.Password[0] = 0;
    State.LastResult = setParams(nullptr, &params, 1);
    if (State.LastResult != 0) {
      Log("-- Password error");
      OwnConnection = NoConnection;
      return;
    }
  }

  const uint8_t busyTries = Configuration.BusyTries;
  uint32_t attempt = 0;
  do {
    if (attempt > 0) Log("-- Redialling network...");
    ++attempt;
    // The library wants a cleared handle for a new connection; the program
    // keeps NoConnection between connections.
    THRasConn handle = 0;
    // With a window to notify, the call returns while the dial goes on. A result of 0 means
    // started, not connected, and it also clears the error of the previous attempt.
    State.LastResult = rasDial(nullptr, nullptr, &params, RasNotifierWindow, State.Window, &handle);
    // Kept even when the call failed, as RasDial can give a handle along with an error, and that
    // handle still has to be hung up.
    if (handle != 0) OwnConnection = handle;
    if (State.LastResult != 0) {
      // This sets StopRequested by default, so a dial that could not start counts as given up and
      // is not retried.
      HangUp(State, false);
      return;
    }
    // An attempt that reported an error is over: its wait ends with it.
    CountDown(State, progress, Configuration.ConnectTime,
              [&State] { return State.Connected.load() || State.LastResult != 0; });
    if (State.LastResult != 0) {
      // Hanging up only the own connection leaves LastResult alone, so the busy test below still
      // sees why the attempt failed. Listing all connections would overwrite it.
      HangUp(State, false, false);
      // With BusyTries 3, a busy line after the first and second attempts leads to a pause and a
      // redial; after the third the dial gives up. Errors other than busy give up at once.
      if (State.LastResult == RasErrorBusy && attempt < busyTries) {
        Log("-- Number was busy, retrying in " + std::to_string(Configuration.BusyPause) + " seconds");
        // Nothing but the pause running out or a stop request ends this wait.
        CountDown(State, progress, Configuration.BusyPause, [] { return false; });
      } else {
        StopRequested = true;
        Log("-- Could not connect");
      }
    }
  } while (!State.Connected && !StopRequested && attempt < busyTries);
  // The password goes with the dial.
  std::memset(params.Password, 0, sizeof params.Password);

  // Covers attempts that ran out of time without reporting an error, so that the caller still sees
  // the dial as given up.
  if (!State.Connected && attempt >= busyTries) StopRequested = true;
  // A stop can also arrive just as the link comes up; the new connection is then hung up, together
  // with every other one listed.
  if (StopRequested) {
    HangUp(State, true);
    return;
  }
  if (!State.Connected) return;
  Log("-- Connected to network (" + std::to_string(State.Stopwatch.Seconds()) + " seconds)");
  platform::Sleep(1000);
  // Reached only by a connection dialled here, since an adopted one returned earlier.
  OwnDialled = true;
  const platform::HWND connectedWindow = platform::FindWindow(ConnectedCaption(entry));
  if (connectedWindow)
    platform::SendMessage(connectedWindow, platform::WM_SYSCOMMAND, platform::SC_MINIMIZE);
  else
    Log("-- Could not mimimize connect window");
}

}  // namespace

platform::HANDLE TBusyLock::Mutex() {
  platform::HANDLE mutex = mutex_.load();
  if (mutex) return mutex;
  platform::HANDLE created = platform::CreateMutex(false);
  // Two threads may both find no mutex and create one. The first to store its handle wins; the
  // other closes its own and gets the winner's from the failed exchange.
  if (mutex_.compare_exchange_strong(mutex, created)) return created;
  platform::CloseHandle(created);
  return mutex;
}

bool TBusyLock::TryAcquire() {
  const uint32_t r = platform::WaitForSingleObject(Mutex(), 0, true);
  // An abandoned mutex, whose owner ended without releasing it, still passes to the waiting thread
  // and counts as acquired.
  if (r != platform::WAIT_OBJECT_0 && r != platform::WAIT_ABANDONED_0) return false;
  ++holds_;
  return true;
}

void TBusyLock::Acquire() {
  const platform::HANDLE mutex = Mutex();
  for (;;) {
    // Wakes for the mutex or for a message. Handling messages in between keeps the thread's
    // windows alive and lets a holder that sends them a message go on.
    const uint32_t r = platform::MsgWaitForMultipleObjects(1, &mutex, false, platform::INFINITE);
    if (r == platform::WAIT_OBJECT_0 || r == platform::WAIT_ABANDONED_0) break;
    if (r == platform::WAIT_FAILED) return;
    platform::ProcessMessages();
  }
  ++holds_;
}

void TBusyLock::Release() {
  if (holds_.load() <= 0) return;
  // The count changes only while the mutex is owned: it rises after the wait succeeds and falls
  // before the release.
  --holds_;
  platform::ReleaseMutex(Mutex());
}

void SetDialupLoader(TDialupLoader Loader) {
  // Takes effect with the next operation; one already running has its own copy.
  platform::TLockGuard lock(loaderMutex);
  loader = std::move(Loader);
}

platform::LRESULT RasEventWndProc(TDialState& State, uint32_t Msg, platform::WPARAM WParam,
                                  platform::LPARAM LParam) {
  if (State.DialEventMessage != 0 && Msg == State.DialEventMessage) {
    // Later events, such as a disconnect, do not clear Connected here; HangUp does that.
    if (!State.Connected) State.Connected = WParam == RasStateConnected;
    // For this message WParam is the connection state and LParam the error, where 0 means none and
    // must not erase an earlier error.
    if (LParam != 0) State.LastResult = static_cast<uint32_t>(LParam);
    return 0;
  }
  return platform::DefWindowProc(State.Window, Msg, WParam, LParam);
}

void DialNetwork(TDialState& State, TDialProgress& Progress) {
  DialBusy.Acquire();
  const THold hold(DialBusy);
  // A connection already held, dialled or adopted, is left as it is, and a stop request stays in
  // place.
  if (OwnConnection != NoConnection) return;

  StopRequested = false;
  // The window belongs to this thread, so its events are handled only while this thread pumps
  // messages, as CountDown does.
  platform::TWindow window([&State](uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
    return RasEventWndProc(State, msg, wParam, lParam);
  });
  State.Window = window.Handle();
  // The library announces its events by this registered name, so the number has to be asked for
  // before dialling.
  State.DialEventMessage = platform::RegisterWindowMessage(RasDialEventName);
  {
    TLibrary library;
    State.Library = library.Handle();
    if (State.Library) Dial(State, Progress, library);
    // Cleared while the library is still loaded, so State never keeps a function pointer into a
    // freed one.
    State.Library = nullptr;
    State.EnumEntries = nullptr;
    State.EnumConnections = nullptr;
  }
  State.Window = nullptr;
}

void HangUp(TDialState& State, bool AllConnections, bool SetStop) {
  if (!HangUpBusy.TryAcquire()) {
    // A hang-up under way: this one asks the dial to stop and waits its turn.
    StopRequested = true;
    HangUpBusy.Acquire();
  }
  const THold hold(HangUpBusy);
  State.Connected = false;
  // Set before the library is loaded, so the stop takes effect even when the library cannot be
  // found.
  if (SetStop) StopRequested = true;
  TLibrary library;
  // Without the library nothing was hung up, so OwnConnection and OwnDialled keep their values.
  if (!library.Handle()) return;
  if (AllConnections) {
    State.EnumConnections = library.Function<TRasEnumConnections>("RasEnumConnectionsA");
    if (!State.EnumConnections) return;
    if (EnumerateConnections(State) != 0 || State.ConnectionCount == 0) {
      Log("-- No connections");
    } else if (const auto hangUp = library.Function<TRasHangUp>("RasHangUpA")) {
      for (uint32_t i = 0; i < ConnectionsListed(State); ++i) {
        const TRasConn& c = State.Connections[i];
        Log("-- Hanging up: " + FieldText(c.EntryName, sizeof c.EntryName));
        hangUp(c.Handle);
      }
    }
    State.EnumConnections = nullptr;
  } else {
    Log("-- Hanging up own connection");
    const auto hangUp = library.Function<TRasHangUp>("RasHangUpA");
    if (!hangUp) return;
    if (OwnConnection != NoConnection) hangUp(OwnConnection);
  }
  // Reset after either kind of hang-up, because DialNetwork does not dial while a handle is kept
  // here.
  OwnConnection = NoConnection;
  OwnDialled = false;
}
