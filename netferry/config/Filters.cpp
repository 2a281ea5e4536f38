/*
 * Loads the mail filters from a text file beside the program into Configuration, replacing what
 * was there. ReadFilters clears the lists first, then takes each line's first word as a key, looks
 * it up in FilterKeyTable and stores the rest of the line in the list that row points to. A
 * missing or unreadable file leaves the lists empty and FilterAll off.
 */
#include "netferry/config/Filters.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"

namespace files = platform::files;

namespace {

void AddFilter(TFilterList& list, std::string value) {
  // A full list keeps its earlier entries and drops the new one.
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

// The filter file's keys; @ALL has no list.
struct TFilterKey {
  std::string_view Name;
  TFilterList TConfiguration::*List;
};
const TFilterKey FilterKeyTable[] = {
    {"@ALL", nullptr},
    {"XMAILER", &TConfiguration::XMailerFilters},
    {"FROM", &TConfiguration::FromFilters},
    {"TO", &TConfiguration::ToFilters},
    {"SUBJECT", &TConfiguration::SubjectFilters},
};

}  // namespace

std::vector<std::string_view> FilterKeys() {
  std::vector<std::string_view> names;
  // The views point to string literals, so they stay valid after the vector is gone.
  for (const TFilterKey& key : FilterKeyTable) names.push_back(key.Name);
  return names;
}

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
    // For the line "from  John Doe" the key is FROM and the list gets "JOHN DOE"; an unknown key
    // matches no row and the line is ignored.
    for (const TFilterKey& row : FilterKeyTable) {
      if (row.Name != key) continue;
      if (!row.List)
        c.FilterAll = true;
      else
        AddFilter(c.*row.List, Cut(UpperCase(TrimLeadingBlanks(SkipWords(line, 1))), 79));
      break;
    }
  }
  // An unreadable file selects nothing, even if part of it was read.
  if (reader.Failed()) ClearFilters(c);
}
