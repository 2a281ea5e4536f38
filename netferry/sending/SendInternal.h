// What the parts of the send task share: the progress fields and the
// busy-file rule. Module-internal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/outbound/SendList.h"
#include "netferry/ui/ZuriDed.h"

namespace sending {

using TField = platform::forms::TEdit TRelaydesk::*;
void Show(TField field, std::string_view text);
void Show(TField field, int64_t value);
// "N%" of part in whole, nothing when whole is below 1.
void ShowPercent(TField field, int64_t part, int64_t whole);

// The per-run counters behind the send side's progress fields.
struct TRunProgress {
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

 private:
  int64_t fileSize_ = 0;
  int32_t lastSecond_ = -1;
  int linesSinceCheck_ = 0;
};

// The busy file of a flow file, list file or packet: its folder, then its
// base name in lower case with ".bsy".
std::string BusyFileName(std::string_view path);
// The busy-file rule for the entry with this 1-based index: false when the
// entry is to be skipped; otherwise its busy files now exist.
bool TakeBusyFiles(int current);

// The entries of the mail that the entry with this 1-based index opens
// (every entry of the same file) that are still waiting now: named by their
// flow file, list file or file-attach message as they read today, and their
// file still there. Each one left out gets Status 3 and a line saying why;
// undone is set when one was left out for any reason but a mailer's send
// (its file missing, its source unreadable).
std::vector<int> EntriesStillWaiting(int current, bool& undone);

}  // namespace sending
