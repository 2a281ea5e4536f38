#include "netferry/config/Filters.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"

namespace files = platform::files;

namespace {

void AddFilter(TFilterList& list, std::string value) {
  if (list.Count >= list.Limit) return;
  list.Entries[list.Count] = std::move(value);
  ++list.Count;
}

void ClearFilters(TConfiguration& c) {
  c.FilterAll = false;
  for (TFilterList* list : {&c.XMailerFilters, &c.FromFilters, &c.ToFilters, &c.SubjectFilters}) {
    for (std::string& entry : list->Entries) entry.clear();
    list->Clear();
  }
}

}  // namespace

std::string FilterFileName() { return files::ChangeFileExt(files::ProgramFile(), ".FLT"); }

void ReadFilters() {
  TConfiguration& c = Configuration;
  ClearFilters(c);

  const std::string path = FilterFileName();
  if (files::DirectoryExists(path)) return;
  files::TTextReader reader;
  if (!reader.Open(path)) return;
  std::string line;
  while (reader.ReadLine(line, 255)) {
    if (line.empty() || line[0] == ';') continue;
    // Unlike the configuration file, "=" is an ordinary character here, and
    // trailing blanks are part of the value.
    const std::string key = UpperCase(ExtractWord(line, 1));
    if (key == "@ALL") {
      c.FilterAll = true;
      continue;
    }
    TFilterList* list = key == "XMAILER"   ? &c.XMailerFilters
                        : key == "FROM"    ? &c.FromFilters
                        : key == "TO"      ? &c.ToFilters
                        : key == "SUBJECT" ? &c.SubjectFilters
                                           : nullptr;
    if (list) AddFilter(*list, Cut(UpperCase(TrimLeadingBlanks(SkipWords(line, 1))), 79));
  }
  // An unreadable file selects nothing, even if part of it was read.
  if (reader.Failed()) ClearFilters(c);
}
