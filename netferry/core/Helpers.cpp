#include "netferry/core/Helpers.h"

#include "platform/threads/Clock.h"

namespace {

constexpr std::size_t LineLength = 132;
constexpr std::size_t WordLength = 80;

bool IsWordGap(char c) { return c == ' ' || c == '\t'; }

// Finds the n-th word (n >= 1) as ExtractWord does: leading blanks and tabs
// are skipped, a word ends only at a blank. False when there are fewer words.
bool FindWord(std::string_view text, int n, std::size_t& begin, std::size_t& end) {
  std::size_t pos = 0;
  for (int i = 1; i <= n; ++i) {
    while (pos < text.size() && IsWordGap(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    begin = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    end = pos;
  }
  return true;
}

// Shared by the two fixed-width number texts: a text too long for its width
// keeps its last width - 1 characters behind a "?".
std::string FitWidth(std::string digits, int width, char pad) {
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (digits.size() > w) {
    const std::size_t keep = w > 0 ? w - 1 : 0;
    return "?" + digits.substr(digits.size() - keep);
  }
  return std::string(w - digits.size(), pad) + digits;
}

}  // namespace

std::string TimeText() {
  const platform::clock::TDateTime t = platform::clock::Now();
  return ZeroPadText(t.Hour, 2) + ":" + ZeroPadText(t.Minute, 2) + " ";
}

std::string DateText() {
  static constexpr const char* Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const platform::clock::TDateTime t = platform::clock::Now();
  const int month = t.Month >= 1 && t.Month <= 12 ? t.Month : 1;
  return PadText(t.Day, 2) + "-" + Months[month - 1] + "-" + std::to_string(t.Year);
}

std::string ZeroPadText(int32_t value, int width) {
  return Cut(FitWidth(std::to_string(value), width, '0'), 11);
}

std::string ZeroPadShort(int32_t value, int width) {
  return Cut(ZeroPadText(value, width), LineLength);
}

std::string PadText(int32_t value, int width) {
  return Cut(FitWidth(std::to_string(value), width, ' '), 20);
}

std::string StripTrailingBackslash(std::string_view text) {
  std::string s = Cut(text, LineLength);
  if (s.empty()) return s;
  const char last = s.back();
  if (last != '\\' && last != '/') return s;
  // A drive root such as C:\ is a folder of its own and keeps its backslash.
  if (s.size() == 3 && s[1] == ':') return s;
  s.pop_back();
  return s;
}

int32_t ParseNumber(std::string_view text) {
  const std::string s = Cut(text, LineLength);
  std::size_t run = 0;
  while (run < s.size() && ((s[run] >= '0' && s[run] <= '9') || s[run] == '-')) ++run;
  if (run == 0) return 0;
  std::size_t pos = 0;
  const bool negative = s[0] == '-';
  if (negative) pos = 1;
  if (pos == run) return 0;
  int64_t value = 0;
  for (; pos < run; ++pos) {
    if (s[pos] == '-') return 0;
    value = value * 10 + (s[pos] - '0');
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return 0;
  return static_cast<int32_t>(value);
}

std::string ExtractWord(std::string_view text, int n) {
  if (n <= 0) return std::string();
  const std::string s = Cut(text, LineLength);
  std::size_t begin = 0, end = 0;
  if (!FindWord(s, n, begin, end)) return std::string();
  return Cut(std::string_view(s).substr(begin, end - begin), WordLength);
}

std::string SkipWords(std::string_view text, int n) {
  std::string s = Cut(text, LineLength);
  std::size_t begin = 0, end = 0;
  if (n <= 0 || !FindWord(s, n, begin, end)) return s;
  s.erase(begin, end - begin);
  return s;
}

std::string TrimLeadingBlanks(std::string_view text) {
  const std::string s = Cut(text, LineLength);
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}
