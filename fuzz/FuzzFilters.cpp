// NETFERRY.FLT as the receive side reads it: every list stays within its
// limit, and every entry is a bounded upper-case text.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "netferry/config/Configuration.h"
#include "netferry/config/Filters.h"
#include "platform/runtime/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    platform::Settings().ProgramDir = fuzz::Folder();
    return true;
  }();
  (void)ready;
  fuzz::WriteFile(FilterFileName(), std::string_view(reinterpret_cast<const char*>(data), size));
  ReadFilters();
  for (const TFilterList* list : {&Configuration.XMailerFilters, &Configuration.FromFilters, &Configuration.ToFilters,
                                  &Configuration.SubjectFilters}) {
    fuzz::Check(list->Count <= list->Limit);
    for (int i = 0; i < list->Count; ++i) {
      const std::string& entry = list->Entries[i];
      fuzz::Check(entry.size() <= 79);
      for (char c : entry) fuzz::Check(!(c >= 'a' && c <= 'z'));
    }
  }
  return 0;
}
