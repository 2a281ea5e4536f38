// The dial-up library's phone-book reader on arbitrary bytes: every entry
// it keeps has a usable name and its outcomes are defined for any attempt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/dialup/library/Phonebook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<rasapi::TEntry> entries;
  rasapi::ParsePhonebook(std::string_view(reinterpret_cast<const char*>(data), size), entries);
  for (const rasapi::TEntry& e : entries) {
    if (e.Name.empty() || e.Name.size() > 256) std::abort();
    for (unsigned char c : e.Name)
      if (c < 32 || c == 127) std::abort();
    for (int attempt = 0; attempt < 4; ++attempt) e.OutcomeOf(attempt);
    for (const auto* argv : {&e.Up, &e.Down, &e.Status})
      for (const std::string& word : *argv)
        if (word.empty() || word.find(' ') != std::string::npos) std::abort();
  }
  return 0;
}
