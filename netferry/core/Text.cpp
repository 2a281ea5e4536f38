/*
 * Text helpers that return new strings: a length-limited copy and ASCII-only case changes.
 */
#include "netferry/core/Helpers.h"

#include "platform/runtime/Ascii.h"

std::string Cut(std::string_view s, std::size_t max) {
  // A text shorter than max, or an empty one, comes back whole.
  return std::string(s.substr(0, max));
}

std::string UpperCase(std::string_view s) { return platform::AsciiUpperCase(s); }

std::string LowerCase(std::string_view s) {
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}
