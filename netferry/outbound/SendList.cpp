/*
 * Builds the global send list and decides whether there is enough in it to send. BuildList empties
 * the list, lets three scans fill it through AddSendEntry, then reports the totals and tests them
 * against the configured minimums. Two byte counts run side by side: TotalBytes counts each entry,
 * UniqueBytes counts a repeated listed or attached file once, and their difference is the reported
 * saving.
 */
#include "netferry/outbound/SendList.h"

#include <mutex>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/outbound/Outbound.h"
#include "platform/files/Files.h"
#include "platform/threads/Mutex.h"

TSendList SendList;
int64_t TotalBytes = 0;

namespace {

// Keeps two buildings from overlapping; a second one returns at once.
platform::TMutex BuildBusy;

// Sizes are never negative and 500 entries of files below 2^54 bytes cannot
// reach the limit of the 64-bit totals.
void AddSize(int64_t& total, int64_t size) {
  if (size > 0) total += size;
}

bool NamedBefore(const TSendEntry& entry) {
  for (int i = 0; i < SendList.Count; ++i)
    if (SameFile(SendList.Entries[i], entry)) return true;
  return false;
}

void Report(const std::string& line) { WriteActivity(true, line); }

}  // namespace

bool SameFile(std::string_view a, std::string_view b) {
  // Equal spellings settle the question without resolving either path.
  return a == b || platform::files::ResolvePath(a) == platform::files::ResolvePath(b);
}

bool SameFile(const TSendEntry& a, const TSendEntry& b) { return a.Path == b.Path && SameFile(a.File, b.File); }

bool AddSendEntry(TSendKind kind, std::string_view path, std::string_view source, uint16_t redirect,
                  TAfterSend action, int64_t size, std::string_view file) {
  if (SendList.Full()) return false;
  TSendEntry& entry = SendList.Entries[SendList.Count];
  // Clear only resets the counters, so this slot may still hold an entry of an earlier building,
  // Status included.
  entry = TSendEntry{};
  entry.Kind = kind;
  entry.Path = std::string(path);
  entry.File = std::string(file.empty() ? path : file);
  entry.Source = std::string(source);
  entry.Redirect = redirect;
  entry.AfterSend = action;
  const bool mayRepeat = kind == skListedFile || kind == skAttachedFile;
  // This must run before Count goes up, or the entry would find itself. A 1000-byte file listed
  // for two redirects adds 2000 to TotalBytes but 1000 to UniqueBytes.
  const bool counted = !mayRepeat || !NamedBefore(entry);
  ++SendList.Count;
  if (counted) AddSize(SendList.UniqueBytes, size);
  AddSize(TotalBytes, size);
  return true;
}

bool BuildList() {
  std::unique_lock<platform::TMutex> busy(BuildBusy, std::try_to_lock);
  if (!busy.owns_lock()) return false;

  SendList.Clear();
  TotalBytes = 0;
  ScanOutbound();
  ScanNetmail();
  ScanVfido();

  Report("-- " + std::to_string(Configuration.RedirectCount) + " systems redirected.");
  Report("-- " + std::to_string(SendList.Count) + " file(s) to be sent " + std::to_string(TotalBytes) +
         " bytes.");
  // Entries whose files are all empty also end here, without the "Nothing to send" line. Past this
  // point TotalBytes is above zero, so the division below is defined.
  if (TotalBytes <= 0) {
    if (SendList.Count == 0) Report("-- Nothing to send");
    return false;
  }

  const int64_t unique = SendList.UniqueBytes;
  const int64_t total = TotalBytes;
  if (unique < total) {
    // The division rounds down, so the saving rounds up: 1000 unique of 3000 bytes gives 100 - 33
    // = 67%.
    const int64_t percent = 100 - unique * 100 / total;
    Report("-- Multiple files found, total savings " + std::to_string(total - unique) + " bytes (" +
           std::to_string(percent) + "%)");
    Report("-- " + std::to_string(unique) + " bytes to be transfered");
  } else {
    Report("-- No files to multiple addresses");
  }

  // Count includes repeated files, whereas the byte minimum below is held against UniqueBytes, so
  // repeats help to reach only the first.
  if (SendList.Count < Configuration.MinimumFiles) {
    Report("-- To few files to send, minimum " + std::to_string(Configuration.MinimumFiles) +
           " files before sending");
    return false;
  }
  if (SendList.UniqueBytes < Configuration.MinimumBytes) {
    Report("-- To few bytes to send, minimum " + std::to_string(Configuration.MinimumBytes) +
           " bytes before sending");
    return false;
  }
  return true;
}

void InstallSendListReset() {
  SetSendListResetHook([] { SendList.Clear(); });
}
