/*
 * Holds the fetched UIDLs as a set in memory and mirrors it to one file. Load also fixes the
 * folder that later writes go to, so it comes before Add and Prune.
 */
#include "netferry/retrieval/FetchedRecord.h"

#include <algorithm>

#include "platform/files/Files.h"

namespace files = platform::files;

std::string TFetchedRecord::FileName(std::string_view Folder) { return std::string(Folder) + "UIDL.DAT"; }

bool TFetchedRecord::Valid(std::string_view Uidl) {
  // all_of is true for an empty text, so emptiness needs its own test.
  return !Uidl.empty() && Uidl.size() <= MaxUidl &&
         std::all_of(Uidl.begin(), Uidl.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

void TFetchedRecord::Load(std::string_view Folder) {
  folder_ = Folder;
  uidls_.clear();
  files::TTextReader reader;
  if (!reader.Open(FileName(Folder))) return;
  std::string line;
  // One line more than a UIDL may be: a longer one is no entry.
  while (uidls_.size() < MaxEntries && reader.ReadLine(line, MaxUidl + 1))
    if (Valid(line)) uidls_.insert(line);
}

bool TFetchedRecord::Add(const std::string& Uidl) {
  if (!Valid(Uidl)) return false;
  // A UIDL already present leaves the set unchanged, yet the file is still rewritten.
  uidls_.insert(Uidl);
  return Write();
}

bool TFetchedRecord::Prune(const std::set<std::string>& Listed) {
  const std::size_t before = uidls_.size();
  // An empty Listed drops every entry.
  std::erase_if(uidls_, [&](const std::string& uidl) { return Listed.count(uidl) == 0; });
  return uidls_.size() == before || Write();
}

bool TFetchedRecord::Write() const {
  files::TFileReplacement replacement;
  if (!replacement.Begin(FileName(folder_))) return false;
  // Commit is reached only when every line was written.
  for (const std::string& uidl : uidls_)
    if (!replacement.WriteLine(uidl)) return false;
  return replacement.Commit();
}
