#include "netferry/core/Helpers.h"

std::string Cut(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, max));
}

std::string UpperCase(std::string_view s) {
  std::string result(s);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}
