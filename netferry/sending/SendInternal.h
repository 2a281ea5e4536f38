// What the parts of the send task share: the progress fields and the
// busy-file rule. Module-internal.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netferry/core/Stopwatch.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/SendFields.h"

namespace sending {

// The per-run counters behind the send side's progress fields; the run's
// percentages and estimates are of the list's unique bytes.
struct TRunProgress {
  TRunProgress(const TSendList& list, TSendProgress& fields) : list_(list), fields_(fields) {}

  int64_t BytesSentBefore = 0;
  uint16_t FilesSent = 0;
  int32_t SpeedSum = 0;
  int32_t SpeedCount = 0;

  // Attachment progress: Begin before the first block, Step after each
  // Base64 line, End after the last (the speed line and the totals).
  void Begin(std::string_view fileName, int64_t fileSize);
  void Step(int64_t bytes);
  void End(int64_t bytes);
  // A text mail's progress once its file has been read.
  void TextMail(std::string_view fileName, int64_t fileSize);
  void ClearCurrent();

  std::string CurrentFileSizeText;  // what CurrentFileSize shows now
  // Of the whole run, started with it and again once the server greeted:
  // the run's estimate and its "connected for" line.
  TStopwatch Run;

 private:
  const TSendList& list_;
  TSendProgress& fields_;
  TStopwatch file_;  // of the file under way: its speed and estimate
  int64_t fileSize_ = 0;
  int32_t lastSecond_ = -1;
  int linesSinceCheck_ = 0;
};

// The busy file of a flow file, list file or packet: its folder, then its
// base name in lower case with ".bsy".
std::string BusyFileName(std::string_view path);
// The busy files this run made for the mail under way, and only those: a
// busy file of the same name that we did not make is a mailer's lock.
// Whatever way the mail's pass ends, the end of this removes them.
class TBusyFiles {
 public:
  TBusyFiles() = default;
  explicit TBusyFiles(std::vector<std::string> names) : names_(std::move(names)) {}
  TBusyFiles(TBusyFiles&& other) noexcept : names_(std::exchange(other.names_, {})) {}
  TBusyFiles& operator=(TBusyFiles&& other) noexcept;
  TBusyFiles(const TBusyFiles&) = delete;
  TBusyFiles& operator=(const TBusyFiles&) = delete;
  ~TBusyFiles() { Remove(); }
  // Gives them a new time, so that a mailer's age rule for busy files left
  // by a crash never takes them in a long send.
  void Touch() const;

 private:
  void Remove();
  std::vector<std::string> names_;
};
// The busy-file rule for the list's entry with this 1-based index: empty
// when the entry is to be skipped; otherwise its busy files now exist,
// held by what is returned.
std::optional<TBusyFiles> TakeBusyFiles(const TSendList& list, int current);
// Removes the stale busy files of every redirected system, also of one
// with nothing left to send: a run killed after its last line was marked
// would otherwise leave the node locked for the mailers.
void RemoveStaleBusyFiles();

// The busy file of one flow file, held while the object lives (when busy
// files are on). Held() is false when a mailer holds it.
class TBusyHold {
 public:
  explicit TBusyHold(std::string_view path);
  TBusyHold(const TBusyHold&) = delete;
  TBusyHold& operator=(const TBusyHold&) = delete;
  ~TBusyHold();
  bool Held() const { return held_; }

 private:
  std::string name_;  // the one we made, removed at the end
  bool held_ = true;
};

// The entries of the mail that the entry with this 1-based index opens
// (every entry of the same file) that are still waiting now: named by their
// flow file, list file or file-attach message as they read today, and their
// file still there. Each one left out is skipped (ssSkipped) with a line saying why;
// undone is set when one was left out for any reason but a mailer's send
// (its file missing, its source unreadable).
// Flow files and list files are read through book: once per run, not
// once per mail.
class TFlowBook;
std::vector<int> EntriesStillWaiting(TFlowBook& book, TSendList& list, int current, bool& undone);

}  // namespace sending
