/*
 * Fills the send list under a lock, logs its totals and decides whether they are enough to send.
 * The checks run in order (no bytes, too few files, too few bytes) and the first that fails
 * returns false. The list keeps its entries even then.
 */
#include "netferry/outbound/BuildList.h"

#include <mutex>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/outbound/Outbound.h"
#include "platform/threads/Mutex.h"

namespace {

// Keeps two buildings from overlapping; a second one returns at once.
platform::TMutex BuildBusy;

void Report(const std::string& line) { WriteActivity(TSide::Send, line); }

}  // namespace

bool BuildList(TSendList& list) {
  // Held until the return, and released too when a scan throws. A caller that finds it taken gets
  // false with its list untouched.
  std::unique_lock<platform::TMutex> busy(BuildBusy, std::try_to_lock);
  if (!busy.owns_lock()) return false;

  list.Clear();
  ScanOutbound(list);
  ScanNetmail(list);
  ScanVfido(list);

  Report("-- " + std::to_string(Configuration.RedirectCount) + " systems redirected.");
  Report("-- " + std::to_string(list.Count) + " file(s) to be sent " + std::to_string(list.TotalBytes) +
         " bytes.");
  if (list.TotalBytes <= 0) {
    if (list.Count == 0) Report("-- Nothing to send");
    return false;
  }

  const int64_t unique = list.UniqueBytes;
  const int64_t total = list.TotalBytes;
  if (unique < total) {
    // The division rounds down, so the saving rounds up: 2 unique of 3 total gives 100 - 66 = 34.
    const int64_t percent = 100 - unique * 100 / total;
    Report("-- Multiple files found, total savings " + std::to_string(total - unique) + " bytes (" +
           std::to_string(percent) + "%)");
    Report("-- " + std::to_string(unique) + " bytes to be transfered");
  } else {
    Report("-- No files to multiple addresses");
  }

  if (list.Count < Configuration.MinimumFiles) {
    Report("-- To few files to send, minimum " + std::to_string(Configuration.MinimumFiles) +
           " files before sending");
    return false;
  }
  // Unique bytes count here, not the total: 600 unique of 1200 misses a minimum of 1000.
  if (list.UniqueBytes < Configuration.MinimumBytes) {
    Report("-- To few bytes to send, minimum " + std::to_string(Configuration.MinimumBytes) +
           " bytes before sending");
    return false;
  }
  return true;
}
