// What the three scans share: their report lines, the look-up of a named
// file and the reading of one flow-file or list-file line. Module-internal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netferry/outbound/SendList.h"

namespace scan {

void Report(const std::string& line);
// Report unless DISABLECHECK silences the scans' detail lines.
void Detail(const std::string& line);

// The size of the ordinary file that a name from a flow file, list file or
// subject names; -1 when there is none. Names no DOS file can carry
// (wildcards, control characters) are not looked up: a wildcard is no
// file, and the send side could not open it as one.
int64_t LookUpFile(std::string_view name);

// " (Delete after)", " (Zero/truncate after)" or nothing.
const char* ActionSuffix(TAfterSend action);

// A line whose first byte is "~" was sent already by a mailer sharing the
// folder; it is passed over before anything else.
bool AlreadySent(std::string_view lineAsRead);

struct TListedName {
  std::string Name;  // upper case, as the send list reports and compares it
  std::string File;  // the same name in the line's own spelling
  TAfterSend Action = asNone;
};
// Upper case, the "^"/"#" prefix and the FLOWREMAP replacement, keeping the
// name within bound characters; File gets the same treatment but its case.
TListedName ReadListedName(std::string_view line, std::size_t bound);
// The same, with the replacement reported for every line.
TListedName TakeListedName(std::string_view line, std::size_t bound);

// Looks the named file up and adds it as a listed file: "-- Could not find"
// when it is not there; nothing, silently, when it is empty or the list is
// full. Returns the size added, or -1 when nothing was added.
int64_t AddListedFile(const TListedName& listed, std::string_view source, uint16_t redirect);

}  // namespace scan
