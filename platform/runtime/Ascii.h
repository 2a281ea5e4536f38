// "Upper case" means the ASCII letters a to z, whatever the locale: names on
// disk, message names, captions and FidoNet texts all fold the same way.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Into a caller's buffer, so a hot loop reuses its allocation.
inline void AsciiUpperInto(std::string& upper, std::string_view text) {
  upper.assign(text);
  for (char& c : upper) c = AsciiUpper(c);
}

inline std::string AsciiUpperCase(std::string_view text) {
  std::string upper;
  AsciiUpperInto(upper, text);
  return upper;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace platform
