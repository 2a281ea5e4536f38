#include "netferry/retrieval/Selection.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"

namespace {

struct THeaderKind {
  std::string_view Prefix;
  const TFilterList TConfiguration::*Filters;
};

// Tested in this order; a line begins with at most one of them.
constexpr THeaderKind HeaderKinds[] = {
    {"X-MAILER:", &TConfiguration::XMailerFilters},
    {"FROM:", &TConfiguration::FromFilters},
    {"TO:", &TConfiguration::ToFilters},
    {"SUBJECT:", &TConfiguration::SubjectFilters},
};

// Both sides are upper case, so the match ignores the case of letters. An
// empty entry (a key without a value) would match every line: it never does.
bool HoldsEntry(std::string_view line, const TFilterList& filters) {
  for (int i = 1; i <= filters.Count; ++i) {
    const std::string& entry = filters.Entries[i - 1];
    if (!entry.empty() && line.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void THeaderLines::Add(std::string_view Line) {
  if (Count < Max) Lines[Count++] = UpperCase(Cut(Line, LineLength));
}

bool SelectMessage(const THeaderLines& Header) {
  const TConfiguration& config = Configuration;
  if (config.FilterAll) return true;
  for (int i = 0; i < Header.Count; ++i) {
    const std::string_view line = Header.Lines[i];
    for (const THeaderKind& kind : HeaderKinds) {
      if (!line.starts_with(kind.Prefix)) continue;
      if (HoldsEntry(line, config.*kind.Filters)) return true;
      break;
    }
  }
  return false;
}
