// The dial-up library: phone-book entries, the links they bring up, the
// dial events and the connected window. Its state lives for the process
// (the library is never unloaded), since the program loads and frees it
// around every operation.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialup/api/RasApi.h"
#include "platform/dialup/library/Commands.h"
#include "platform/dialup/library/Phonebook.h"

// C linkage keeps the function names unmangled for the lookup by name; default visibility exports
// them even from a build that hides symbols.
#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace rasapi {

namespace {

// Real time for each status command. An enumeration asks them one after another, so several
// hanging ones add up for its caller.
constexpr int StatusTimeoutMs = 10000;
constexpr int DownTimeoutMs = 15000;
constexpr std::size_t CaptionLimit = 29;

// One running dial attempt. Cancelling it ends its wait, simulated or the
// up command's.
struct TDial {
  void* CancelEvent = nullptr;  // the host's, for simulated waits on its clock
  int CancelFd = -1;            // for the up command's wait
  // Atomic because Cancel sets it without the lock while the dial thread may be reading it.
  std::atomic<bool> Cancelled{false};
  std::thread Thread;
};

// lsUp means brought up by a dial of this process. A link that only its status command reports as
// up stays lsIdle here.
enum TLinkState { lsIdle, lsDialling, lsUp };

// Made by LinkOf when an entry is first met and kept from then on, so an entry has the same handle
// through all its dials and hang-ups.
struct TLink {
  THRasConn Handle = 0;
  TLinkState State = lsIdle;
  int Attempts = 0;
  bool OnlineHungUp = false;  // a simulated entry that started online was hung up
  // Stays set after the attempt has ended, because its thread still has to be joined: destroying a
  // joinable std::thread terminates the process. Whoever takes it out of the link must pass it to
  // Cancel.
  std::shared_ptr<TDial> Dial;
  void* ConnectedWindow = nullptr;
};

struct TLibraryState {
  // Guards every other member. It is not recursive, and it is released before commands are run or
  // dial threads joined.
  std::mutex Mutex;
  TDialupHost Host{};
  bool HostAttached = false;
  std::string Phonebook;
  std::map<std::string, TLink> Links;  // by entry name
  THRasConn NextHandle = 1;
  // Dial parameters set by the program: in memory only, never on disk.
  std::map<std::string, std::string> Users, Passwords;
};

TLibraryState& State() {
  // Never destroyed: dial threads may still run while the process ends.
  static TLibraryState* state = new TLibraryState;
  return *state;
}

// Uses explicit_bzero because the compiler may drop a plain memset of memory that is not read
// again.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Cuts text that is too long to size - 1 bytes, so the field is terminated in every case; size
// must not be 0.
void CopyText(char* field, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// Stops at the end of the field when the caller left out the terminator.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Call with the lock held. Handle 0 marks a link the map has just made; numbering starts at 1, so
// 0 is not handed out as the first handle.
TLink& LinkOf(TLibraryState& s, const std::string& name) {
  TLink& link = s.Links[name];
  if (link.Handle == 0) link.Handle = s.NextHandle++;
  return link;
}

// Copies the path and the host under the lock, then reads the file without it. The host is filled
// in even when the phone book cannot be read, which RasHangUpA relies on.
bool ReadEntries(std::vector<TEntry>& entries, TDialupHost& host) {
  TLibraryState& s = State();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(s.Mutex);
    path = s.Phonebook;
    host = s.Host;
  }
  return ReadPhonebook(path, entries);
}

// The result points into the vector, so it holds only while that vector lives and does not grow.
const TEntry* FindEntry(const std::vector<TEntry>& entries, const std::string& name) {
  for (const TEntry& e : entries)
    if (e.Name == name) return &e;
  return nullptr;
}

// The prefix takes 13 characters, so names up to 16 are shown whole. A name of 17 makes 30, over
// the limit of 29: 28 characters are kept and the dots bring the caption to 31.
std::string ConnectedCaption(const std::string& name) {
  std::string caption = "Connected to " + name;
  if (caption.size() > CaptionLimit) caption = caption.substr(0, CaptionLimit - 1) + "...";
  return caption;
}

void Post(const TDialupHost& host, void* window, uint32_t message, uint32_t state, uint32_t error) {
  if (host.PostMessage && window) host.PostMessage(window, message, state, static_cast<intptr_t>(error));
}

// The command must exit with 0; with an upword, its output must also hold that word, whole and in
// the same case. For the upword "up", the line "link up" counts and "link upper" does not.
bool LinkIsUpByStatus(const TEntry& entry) {
  if (entry.Status.empty()) return false;
  std::string output;
  if (!RunCommand(entry.Status, StatusTimeoutMs, &output)) return false;
  if (entry.UpWord.empty()) return true;
  // One of the words of its output, line by line.
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = output.size();
    for (const std::string& word : SplitCommand(output.substr(pos, end - pos)))
      if (word == entry.UpWord) return true;
    pos = end + 1;
  }
  return false;
}

// The body of a dial attempt. Ends with a dial event: connected, or the
// error; a cancelled attempt reports nothing.
void RunDial(std::shared_ptr<TDial> dial, TEntry entry, TOutcome outcome, TDialupHost host, void* window,
             uint32_t message) {
  // A busy outcome posts state 0, then state 2, then state 2 with error 676. The error in the last
  // event is what tells a failure from progress.
  Post(host, window, message, RasStateOpenPort, 0);
  uint32_t error = 0;
  if (entry.IsCommand()) {
    TCommand up;
    if (!up.Start(entry.Up, false)) {
      error = RasErrorLinkFailed;
    } else {
      Post(host, window, message, RasStateConnectDevice, 0);
      int exitCode = -1;
      // No time limit: the attempt lasts until the up command ends or Cancel makes CancelFd
      // readable.
      const TCommand::TEnd end = up.Wait(dial->CancelFd, -1, exitCode);
      if (end == TCommand::enCancelled) {
        up.End();
        return;
      }
      if (end != TCommand::enExited || exitCode != 0) error = RasErrorLinkFailed;
    }
  } else {
    Post(host, window, message, RasStateConnectDevice, 0);
    switch (outcome.Kind) {
      case okConnected:
        // A non-zero result means the cancel event was set; 0 means the time passed and the link
        // connects. "connected 5" waits 5000 ms on the host's clock.
        if (outcome.Value > 0 && host.WaitEvent &&
            host.WaitEvent(dial->CancelEvent, outcome.Value * 1000) != 0)
          return;
        break;
      case okOnline:
        break;
      case okNoAnswer:
        // Rings until the attempt is given up.
        if (host.WaitEvent) host.WaitEvent(dial->CancelEvent, 0xFFFFFFFF);
        // The link stays in lsDialling, and so stays listed, until a hang-up or a new dial takes
        // the attempt away.
        return;
      case okBusy:
      case okError:
        error = outcome.Value;
        break;
    }
  }
  if (dial->Cancelled) return;
  void* connectedWindow = nullptr;
  // Shown without the lock, so a hang-up may come in meanwhile. The window is therefore stored in
  // the link only after the check below, and closed again when that fails.
  if (error == 0 && host.ShowConnectedWindow)
    connectedWindow = host.ShowConnectedWindow(ConnectedCaption(entry.Name).c_str());
  TLibraryState& s = State();
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto it = s.Links.find(entry.Name);
    // An attempt may touch the link only while the link still holds it. RasDialA and RasHangUpA
    // take Dial out under the same lock, so a replaced attempt finds a different pointer here and
    // leaves the newer state alone.
    current = it != s.Links.end() && it->second.Dial == dial && !dial->Cancelled;
    if (current) {
      it->second.State = error == 0 ? lsUp : lsIdle;
      if (error == 0) it->second.ConnectedWindow = connectedWindow;
    }
  }
  if (!current) {
    if (connectedWindow && host.CloseConnectedWindow) host.CloseConnectedWindow(connectedWindow);
    return;
  }
  // Posted after the state is stored, so a program that enumerates on receiving the event already
  // finds the link up or idle.
  Post(host, window, message, error == 0 ? RasStateConnected : RasStateConnectDevice, error);
}

// Ends a dial attempt and waits for its thread. Never called with the lock.
void Cancel(const std::shared_ptr<TDial>& dial, const TDialupHost& host) {
  if (!dial) return;
  // Set before the wake-ups, so a thread that gets past its wait sees it at the next check.
  dial->Cancelled = true;
  if (dial->CancelEvent && host.SetEvent) host.SetEvent(dial->CancelEvent);
  if (dial->CancelFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(dial->CancelFd, &one, sizeof one);
  }
  // RunDial takes the lock near its end, so joining while holding it would deadlock. The join can
  // last as long as TCommand::End needs to stop the up command.
  if (dial->Thread.joinable()) dial->Thread.join();
  // Closed only after the join, since the thread may be waiting on both until then.
  if (dial->CancelEvent && host.CloseEvent) host.CloseEvent(dial->CancelEvent);
  if (dial->CancelFd >= 0) ::close(dial->CancelFd);
  dial->CancelEvent = nullptr;
  dial->CancelFd = -1;
}

}  // namespace

}  // namespace rasapi

using namespace rasapi;

RAS_EXPORT void RasAttachHost(const TDialupHost* host) {
  // A smaller struct lacks members read here and is ignored; of a larger one only the known part
  // is copied.
  if (!host || host->Size < sizeof(TDialupHost)) return;
  TLibraryState& s = State();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Host = *host;
  // The pointer belongs to the caller, so the path is kept as a string of the library's own and
  // the copied pointer is cleared.
  s.Host.Phonebook = nullptr;
  s.Phonebook = host->Phonebook ? host->Phonebook : "";
  s.HostAttached = true;
}

namespace {

// The caller's array, one record per item, when its buffer holds them all;
// the size needed and the count go back either way.
template <typename TRecord, typename TItem, typename TFill>
uint32_t FillRecords(TRecord* Records, uint32_t* BufferSize, uint32_t* Count, const std::vector<TItem>& Items,
                     TFill Fill) {
  const uint32_t needed = static_cast<uint32_t>(Items.size() * sizeof(TRecord));
  *Count = static_cast<uint32_t>(Items.size());
  // Three entries need 3 * 264 = 792 bytes. With room for one, the caller gets error 603, a size
  // of 792 and a count of 3, no record is written, and it can call again with a larger buffer.
  if (needed > *BufferSize) {
    *BufferSize = needed;
    return RasErrorBufferTooSmall;
  }
  for (std::size_t i = 0; i < Items.size(); ++i) {
    TRecord& record = Records[i];
    std::memset(&record, 0, sizeof record);
    record.Size = sizeof(TRecord);
    Fill(record, Items[i]);
  }
  *BufferSize = needed;
  return 0;
}

}  // namespace

RAS_EXPORT uint32_t RasEnumEntriesA(const char* /*Reserved*/, const char* /*Phonebook*/, TRasEntryName* Entries,
                                    uint32_t* BufferSize, uint32_t* Count) {
  if (!Entries || !BufferSize || !Count) return RasErrorInvalidParameter;
  // The caller states its record size in the first record, so the buffer must hold at least one
  // even when the list turns out empty.
  if (Entries[0].Size != sizeof(TRasEntryName) || *BufferSize < sizeof(TRasEntryName)) return RasErrorInvalidSize;
  std::vector<TEntry> entries;
  TDialupHost host;
  if (!ReadEntries(entries, host)) return RasErrorCannotOpenPhonebook;
  return FillRecords(Entries, BufferSize, Count, entries, [](TRasEntryName& record, const TEntry& entry) {
    CopyText(record.EntryName, sizeof record.EntryName, entry.Name);
  });
}

RAS_EXPORT uint32_t RasEnumConnectionsA(TRasConn* Connections, uint32_t* BufferSize, uint32_t* Count) {
  if (!Connections || !BufferSize || !Count) return RasErrorInvalidParameter;
  if (Connections[0].Size != sizeof(TRasConn) || *BufferSize < sizeof(TRasConn)) return RasErrorInvalidSize;
  std::vector<TEntry> entries;
  TDialupHost host;
  // Without a phone book only the links of this process are listed.
  ReadEntries(entries, host);
  struct TActive {
    std::string Name;
    THRasConn Handle;
    std::string DeviceType, DeviceName;
  };
  std::vector<TActive> active;
  std::vector<const TEntry*> toAsk;  // their status command decides
  TLibraryState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.Mutex);
    for (const TEntry& e : entries) {
      TLink& link = LinkOf(s, e.Name);
      // A link still dialling is listed too. A simulated entry that starts online is listed
      // without a dial until its first hang-up; nothing sets OnlineHungUp back.
      const bool listed = link.State != lsIdle || (e.StartsOnline() && !link.OnlineHungUp);
      if (listed)
        active.push_back({e.Name, link.Handle, e.IsCommand() ? "command" : "simulated", e.Device});
      else if (e.IsCommand() && !e.Status.empty())
        toAsk.push_back(&e);
    }
    for (auto& [name, link] : s.Links)
      if (link.State != lsIdle && !FindEntry(entries, name)) active.push_back({name, link.Handle, "", ""});
  }
  // Run without the lock, because each command may take seconds and would hold up dials and
  // hang-ups. The pointers stay good since entries no longer changes.
  for (const TEntry* e : toAsk) {
    if (!LinkIsUpByStatus(*e)) continue;
    std::lock_guard<std::mutex> lock(s.Mutex);
    // LinkOf supplies the handle, so a link brought up outside this process can be hung up through
    // it as well.
    active.push_back({e->Name, LinkOf(s, e->Name).Handle, "command", e->Device});
  }
  // Phone-book order, whichever way an entry was found up.
  std::vector<TActive> ordered;
  for (const TEntry& e : entries)
    for (const TActive& a : active)
      if (a.Name == e.Name) ordered.push_back(a);
  for (const TActive& a : active)
    if (!FindEntry(entries, a.Name)) ordered.push_back(a);

  return FillRecords(Connections, BufferSize, Count, ordered, [](TRasConn& record, const TActive& link) {
    record.Handle = link.Handle;
    CopyText(record.EntryName, sizeof record.EntryName, link.Name);
    CopyText(record.DeviceType, sizeof record.DeviceType, link.DeviceType);
    CopyText(record.DeviceName, sizeof record.DeviceName, link.DeviceName);
  });
}

RAS_EXPORT uint32_t RasGetEntryDialParamsA(const char* /*Phonebook*/, TRasDialParams* Params,
                                           int32_t* PasswordSaved) {
  if (!Params || !PasswordSaved) return RasErrorInvalidParameter;
  if (Params->Size != sizeof(TRasDialParams)) return RasErrorInvalidSize;
  std::vector<TEntry> entries;
  TDialupHost host;
  if (!ReadEntries(entries, host)) return RasErrorCannotOpenPhonebook;
  const std::string name = FieldText(Params->EntryName, sizeof Params->EntryName);
  const TEntry* entry = FindEntry(entries, name);
  if (!entry) return RasErrorEntryNotFound;
  TLibraryState& s = State();
  std::lock_guard<std::mutex> lock(s.Mutex);
  auto user = s.Users.find(name);
  // A user name set by the program goes before the one in the phone book.
  CopyText(Params->UserName, sizeof Params->UserName, user != s.Users.end() ? user->second : entry->User);
  // The saved password is used by the dial; it is never handed back.
  std::memset(Params->Password, 0, sizeof Params->Password);
  auto password = s.Passwords.find(name);
  *PasswordSaved = password != s.Passwords.end() && !password->second.empty();
  return 0;
}

RAS_EXPORT uint32_t RasSetEntryDialParamsA(const char* /*Phonebook*/, TRasDialParams* Params,
                                           int32_t RemovePassword) {
  if (!Params) return RasErrorInvalidParameter;
  if (Params->Size != sizeof(TRasDialParams)) return RasErrorInvalidSize;
  std::vector<TEntry> entries;
  TDialupHost host;
  if (!ReadEntries(entries, host)) return RasErrorCannotOpenPhonebook;
  const std::string name = FieldText(Params->EntryName, sizeof Params->EntryName);
  if (!FindEntry(entries, name)) return RasErrorEntryNotFound;
  TLibraryState& s = State();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Users[name] = FieldText(Params->UserName, sizeof Params->UserName);
  std::string& stored = s.Passwords[name];
  // Wiped before the new value goes in, since a shorter password would leave the tail of the old
  // one in the buffer.
  Wipe(stored);
  if (!RemovePassword) stored = FieldText(Params->Password, sizeof Params->Password);
  return 0;
}

RAS_EXPORT uint32_t RasDialA(void* /*Extensions*/, const char* /*Phonebook*/, TRasDialParams* Params,
                             uint32_t NotifierType, void* Notifier, THRasConn* Connection) {
  if (!Params || !Connection || NotifierType != RasNotifierWindow || !Notifier) return RasErrorInvalidParameter;
  if (Params->Size != sizeof(TRasDialParams)) return RasErrorInvalidSize;
  std::vector<TEntry> entries;
  TDialupHost host;
  if (!ReadEntries(entries, host)) return RasErrorCannotOpenPhonebook;
  const std::string name = FieldText(Params->EntryName, sizeof Params->EntryName);
  const TEntry* entry = FindEntry(entries, name);
  if (!entry) return RasErrorEntryNotFound;
  const uint32_t message = host.RegisterWindowMessage ? host.RegisterWindowMessage(RasDialEventName) : 0;

  TLibraryState& s = State();
  std::shared_ptr<TDial> previous;
  {
    std::lock_guard<std::mutex> lock(s.Mutex);
    TLink& link = LinkOf(s, name);
    *Connection = link.Handle;
    // A link already up is not dialled again and uses up no simulated outcome; the caller just
    // gets the connected event.
    if (link.State == lsUp) {
      Post(host, Notifier, message, RasStateConnected, 0);
      return 0;
    }
    // A new attempt replaces the one before, still under way (a dial that
    // timed out) or ended.
    previous = std::move(link.Dial);
    // With Dial moved out and the state idle, the old attempt can no longer change the link. The
    // lock is then released for Cancel, and the link is looked up again afterwards.
    link.State = lsIdle;
  }
  Cancel(previous, host);

  auto dial = std::make_shared<TDial>();
  if (host.CreateEvent) dial->CancelEvent = host.CreateEvent();
  dial->CancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  TOutcome outcome;
  bool atOnce = false;
  {
    std::lock_guard<std::mutex> lock(s.Mutex);
    TLink& link = LinkOf(s, name);
    // Each attempt that gets this far counts, also when its thread then fails to start.
    outcome = entry->OutcomeOf(link.Attempts++);
    // An outcome that takes no time is reported before the call returns, so
    // its events are queued in the order the caller will see them.
    atOnce = entry->IsSimulated() && (outcome.Kind == okBusy || outcome.Kind == okError ||
                                      outcome.Kind == okOnline ||
                                      (outcome.Kind == okConnected && outcome.Value == 0));
    if (!atOnce) {
      // Started under the lock: a hang-up finds it running or not at all.
      try {
        // The thread gets copies of the entry and the host, as both are locals that end with this
        // call.
        dial->Thread = std::thread(RunDial, dial, *entry, outcome, host, Notifier, message);
      } catch (...) {
        if (dial->CancelEvent && host.CloseEvent) host.CloseEvent(dial->CancelEvent);
        if (dial->CancelFd >= 0) ::close(dial->CancelFd);
        return RasErrorLinkFailed;
      }
    }
    // The lock is held from the thread's start to here; otherwise a quick RunDial could reach its
    // check before the link holds its dial and drop its result.
    link.Dial = dial;
    link.State = lsDialling;
  }
  // Runs on the caller's thread and after the lock is released, because RunDial takes it itself.
  if (atOnce) RunDial(dial, *entry, outcome, host, Notifier, message);
  return 0;
}

RAS_EXPORT uint32_t RasHangUpA(THRasConn Connection) {
  std::vector<TEntry> entries;
  TDialupHost host;
  // The result is not needed: without a phone book the link is still ended, only its down command
  // cannot be found.
  ReadEntries(entries, host);
  TLibraryState& s = State();
  std::string name;
  std::shared_ptr<TDial> dial;
  void* window = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.Mutex);
    for (auto& [linkName, link] : s.Links) {
      // Idle links match as well, which lets the down command end a link known only from its
      // status command.
      if (link.Handle != Connection) continue;
      name = linkName;
      dial = std::move(link.Dial);
      window = link.ConnectedWindow;
      link.ConnectedWindow = nullptr;
      link.State = lsIdle;
      link.OnlineHungUp = true;
      break;
    }
  }
  if (name.empty()) return RasErrorInvalidHandle;
  // The attempt is over before the down command starts, so the up and down commands of this
  // attempt do not run against each other.
  Cancel(dial, host);
  if (window && host.CloseConnectedWindow) host.CloseConnectedWindow(window);
  const TEntry* entry = FindEntry(entries, name);
  // The down command's outcome does not change the result: the call gives 0 once the handle was
  // found.
  if (entry && entry->IsCommand() && !entry->Down.empty()) RunCommand(entry->Down, DownTimeoutMs);
  return 0;
}
