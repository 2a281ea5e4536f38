#include "netferry/outbound/SendList.h"

#include "platform/files/Files.h"

namespace {

// Sizes are never negative and 500 entries of files below 2^54 bytes cannot
// reach the limit of the 64-bit totals.
void AddSize(int64_t& total, int64_t size) {
  if (size > 0) total += size;
}

bool NamedBefore(const TSendList& list, const TSendEntry& entry) {
  for (int i = 0; i < list.Count; ++i)
    if (SameFile(list.Entries[i], entry)) return true;
  return false;
}

}  // namespace

bool SameFile(std::string_view a, std::string_view b) {
  return a == b || platform::files::ResolvePath(a) == platform::files::ResolvePath(b);
}

bool SameFile(const TSendEntry& a, const TSendEntry& b) { return a.Path == b.Path && SameFile(a.File, b.File); }

bool AddSendEntry(TSendList& list, TSendKind kind, std::string_view path, std::string_view source,
                  uint16_t redirect, TAfterSend action, int64_t size, std::string_view file) {
  if (list.Full()) return false;
  TSendEntry& entry = list.Entries[list.Count];
  entry = TSendEntry{};
  entry.Kind = kind;
  entry.Path = std::string(path);
  entry.File = std::string(file.empty() ? path : file);
  entry.Source = std::string(source);
  entry.Redirect = redirect;
  entry.AfterSend = action;
  const bool mayRepeat = kind == skListedFile || kind == skAttachedFile;
  const bool counted = !mayRepeat || !NamedBefore(list, entry);
  ++list.Count;
  if (counted) AddSize(list.UniqueBytes, size);
  AddSize(list.TotalBytes, size);
  return true;
}
