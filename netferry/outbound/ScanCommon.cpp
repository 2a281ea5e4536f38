#include "netferry/outbound/ScanCommon.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/Outbound.h"
#include "platform/files/Files.h"

namespace scan {

void Report(const std::string& line) { WriteActivity(true, line); }

void Detail(const std::string& line) {
  if (!Configuration.DisableCheck) Report(line);
}

int64_t LookUpFile(std::string_view name) {
  if (name.empty()) return -1;
  for (char c : name)
    if (c == '*' || c == '?' || static_cast<unsigned char>(c) < 32) return -1;
  return platform::files::FileSize(name);
}

const char* ActionSuffix(TAfterSend action) {
  switch (action) {
    case asDelete: return " (Delete after)";
    case asTruncate: return " (Zero/truncate after)";
    default: return "";
  }
}

bool AlreadySent(std::string_view lineAsRead) { return !lineAsRead.empty() && lineAsRead[0] == '~'; }

TListedName ReadListedName(std::string_view line, std::size_t bound) {
  TListedName listed;
  listed.Name = UpperCase(line);
  if (!listed.Name.empty() && (listed.Name[0] == '^' || listed.Name[0] == '#')) {
    listed.Action = listed.Name[0] == '^' ? asDelete : asTruncate;
    listed.Name.erase(0, 1);
  }
  const std::string& from = Configuration.FlowRemapFrom;
  if (!from.empty()) {
    const std::size_t at = listed.Name.find(from);
    if (at != std::string::npos)
      listed.Name = Cut(listed.Name.substr(0, at) + Configuration.FlowRemapTo +
                            listed.Name.substr(at + from.size()),
                        bound);
  }
  return listed;
}

TListedName TakeListedName(std::string_view line, std::size_t bound) {
  const TListedName listed = ReadListedName(line, bound);
  if (!Configuration.FlowRemapFrom.empty())
    Detail("-- Remapping " + Configuration.FlowRemapFrom + " -> " + Configuration.FlowRemapTo);
  return listed;
}

int64_t AddListedFile(const TListedName& listed, std::string_view source, uint16_t redirect) {
  const int64_t size = LookUpFile(listed.Name);
  if (size < 0) {
    Detail("-- Could not find " + listed.Name);
    return -1;
  }
  if (size == 0 || !AddSendEntry(skListedFile, listed.Name, source, redirect, listed.Action, size))
    return -1;
  Detail("--   " + listed.Name + " " + std::to_string(size) + "b" + ActionSuffix(listed.Action));
  return size;
}

}  // namespace scan

std::string FlowLineName(std::string_view line, std::size_t bound) {
  return scan::ReadListedName(line, bound).Name;
}
