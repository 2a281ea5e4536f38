#include "netferry/outbound/ScanCommon.h"

#include <algorithm>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/Outbound.h"
#include "platform/files/Files.h"

namespace scan {

void Report(const std::string& line) { WriteActivity(TSide::Send, line); }

void Detail(const std::string& line) {
  if (!Configuration.DisableCheck) Report(line);
}

int64_t LookUpFile(std::string_view name) {
  if (name.empty()) return -1;
  // The cast matters where char is signed: without it, bytes from 128 up would compare as negative
  // and names with accented letters would be refused as control characters.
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
  listed.File = std::string(line);
  if (!listed.File.empty() && (listed.File[0] == '^' || listed.File[0] == '#')) {
    listed.Action = listed.File[0] == '^' ? asDelete : asTruncate;
    listed.File.erase(0, 1);
  }
  // Upper-casing keeps every byte in its place, so the replacement found
  // in the upper-case name is made at the same place in the spelling.
  listed.Name = UpperCase(listed.File);
  const std::string& from = Configuration.FlowRemapFrom;
  // An empty search text is found at position 0 of any name, so without this test FlowRemapTo
  // would be put in front of every name.
  if (!from.empty()) {
    const std::size_t at = listed.Name.find(from);
    if (at != std::string::npos) {
      auto remap = [&](const std::string& name) {
        return Cut(name.substr(0, at) + Configuration.FlowRemapTo + name.substr(at + from.size()), bound);
      };
      listed.Name = remap(listed.Name);
      listed.File = remap(listed.File);
    }
  }
  return listed;
}

TListedName TakeListedName(std::string_view line, std::size_t bound) {
  const TListedName listed = ReadListedName(line, bound);
  if (!Configuration.FlowRemapFrom.empty())
    Detail("-- Remapping " + Configuration.FlowRemapFrom + " -> " + Configuration.FlowRemapTo);
  return listed;
}

int64_t AddListedFile(TSendList& list, const TListedName& listed, std::string_view source, uint16_t redirect) {
  // The spelling the line gives is the file when it exists; only otherwise
  // does the look-up ignore case.
  const int64_t size = LookUpFile(listed.File);
  if (size < 0) {
    Detail("-- Could not find " + listed.Name);
    return -1;
  }
  if (size == 0 || !AddSendEntry(list, skListedFile, listed.Name, source, redirect, listed.Action, size, listed.File))
    return -1;
  Detail("--   " + listed.Name + " " + std::to_string(size) + "b" + ActionSuffix(listed.Action));
  return size;
}

}  // namespace scan

std::string FlowLineName(std::string_view line, std::size_t bound) {
  return scan::ReadListedName(line, bound).Name;
}

bool IsListFile(std::string_view source) {
  return UpperCase(platform::files::ExtractFileName(source)).find(".LST") != std::string::npos;
}

std::size_t ListedLineBound(std::string_view source) { return IsListFile(source) ? ListLineLength : FlowLineLength; }

bool FlowLineNames(std::string_view line, std::size_t bound, const TSendEntry& entry) {
  // A line a mailer marked sent names nothing any more.
  if (line.empty() || line[0] == '~') return false;
  // The bound is applied to the raw line, prefix included, because that is how much of it the scan
  // read; a longer line would otherwise yield a name the entry never had.
  const scan::TListedName listed = scan::ReadListedName(line.substr(0, bound), bound);
  return listed.Name == entry.Path && SameFile(listed.File, entry.File);
}

std::size_t SubjectNamePosition(std::string_view subject, const TSendEntry& entry) {
  // The word that spells the file as the entry does, else a word that names
  // the same file in other letters.
  std::size_t other = std::string_view::npos;
  // An exact word wins even when it comes later: for the file "a.zip", the subject "A.ZIP a.zip"
  // gives 6. If only "A.ZIP" stood there and SameFile agreed, the result would be 0.
  for (std::size_t at = 0; at < subject.size();) {
    const std::size_t begin = subject.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(subject.find(' ', begin), subject.size());
    const std::string_view word = subject.substr(begin, end - begin);
    if (word == entry.File) return begin;
    if (other == std::string_view::npos && UpperCase(word) == UpperCase(entry.File) && SameFile(word, entry.File))
      other = begin;
    at = end;
  }
  return other;
}
