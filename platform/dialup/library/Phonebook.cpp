/*
 * Reads the phone book and turns its text into entries, passing over what it cannot use.
 * ReadPhonebook loads the file through ReadWhole and hands the text to ParsePhonebook, which goes
 * line by line and keeps a pointer to the section being filled. Command values become argv through
 * SplitCommand, simulate values become outcomes through ParseOutcomes, and OutcomeOf later picks
 * one of these for a dial attempt. An unreadable file is the only failure reported to the caller.
 */
#include "platform/dialup/library/Phonebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dialup/api/RasApi.h"

namespace rasapi {

namespace {

// A phone book is a few entries; anything larger is not one.
constexpr std::size_t MaxPhonebookBytes = 256 * 1024;
constexpr std::size_t MaxLineBytes = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The length limit lets a name fit a record's EntryName with its terminator. Unsigned char
// matters: bytes from 128 up, as in UTF-8, would otherwise compare below 32 where char is signed.
bool UsableName(std::string_view name) {
  if (name.empty() || name.size() > RasMaxEntryName) return false;
  for (unsigned char c : name)
    if (c < 32 || c == 127) return false;
  return true;
}

bool ReadWhole(const std::string& path, std::string& text) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way the open returns and the
  // S_ISREG test turns the FIFO away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[8192];
  while (ok && text.size() < MaxPhonebookBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A read can run past the limit, so the text is cut back to it. A larger file is read up to
  // there, not refused.
  if (text.size() > MaxPhonebookBytes) text.resize(MaxPhonebookBytes);
  return ok;
}

bool ParseNumber(std::string_view s, uint32_t& value) {
  s = Trim(s);
  // Nine digits give at most 999999999, which fits uint32_t, so the loop cannot overflow.
  if (s.empty() || s.size() > 9) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// Case and spacing do not matter. "Connected after 5 seconds" skips "after", reads 5 and accepts
// the unit as the last word, giving {okConnected, 5}; "connected" alone gives 0 seconds. "error 0"
// is not taken as an error code, since 0 means success, and falls through to the link failure.
TOutcome ParseOutcome(std::string_view item) {
  const std::string text = Lower(Trim(item));
  std::vector<std::string> words = SplitCommand(text);
  uint32_t n = 0;
  if (words.size() == 1 && words[0] == "busy") return {okBusy, RasErrorBusy};
  if (words == std::vector<std::string>{"no", "answer"}) return {okNoAnswer, 0};
  if ((words.size() == 1 && words[0] == "online") ||
      words == std::vector<std::string>{"already", "online"})
    return {okOnline, 0};
  if (!words.empty() && words[0] == "connected") {
    // "connected", "connected 5", "connected after 5 seconds"
    std::size_t i = 1;
    if (i < words.size() && words[i] == "after") ++i;
    if (i == words.size()) return {okConnected, 0};
    if (ParseNumber(words[i], n) && (i + 1 == words.size() || (i + 2 == words.size() && (words[i + 1] == "seconds" || words[i + 1] == "second"))))
      return {okConnected, n};
  }
  if (words.size() == 2 && words[0] == "error" && ParseNumber(words[1], n) && n != 0) return {okError, n};
  // An outcome the library does not know fails the attempt.
  return {okError, RasErrorLinkFailed};
}

}  // namespace

TOutcome TEntry::OutcomeOf(int attempt) const {
  if (Simulate.empty()) return {okError, RasErrorLinkFailed};
  // With "busy, connected 5", attempt 0 is busy and attempts 1, 2 and later connect after 5
  // seconds. The list is not empty here, so size() - 1 cannot wrap.
  const std::size_t i = attempt < 0 ? 0 : static_cast<std::size_t>(attempt);
  return Simulate[std::min(i, Simulate.size() - 1)];
}

std::vector<std::string> SplitCommand(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

std::vector<TOutcome> ParseOutcomes(std::string_view text) {
  std::vector<TOutcome> outcomes;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Empty items are dropped and take no attempt: "busy,,online" holds two outcomes.
    if (!Trim(item).empty()) outcomes.push_back(ParseOutcome(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return outcomes;
}

bool ReadPhonebook(const std::string& path, std::vector<TEntry>& entries) {
  entries.clear();
  std::string text;
  if (!ReadWhole(path, text)) return false;
  ParsePhonebook(text, entries);
  return true;
}

void ParsePhonebook(std::string_view text, std::vector<TEntry>& entries) {
  entries.clear();
  TEntry* current = nullptr;
  bool skipping = true;  // lines before the first usable section belong to none
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Either character ends a line, so a CRLF pair yields an extra empty line, which is skipped
    // below.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() > MaxLineBytes) continue;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const std::size_t close = line.rfind(']');
      // The last bracket closes the name, so "[a]b]" names the entry "a]b". Without a closing
      // bracket the name is empty and the section is skipped.
      const std::string_view name = close == std::string_view::npos ? std::string_view() : Trim(line.substr(1, close - 1));
      bool repeated = false;
      // The first section of a name wins; the keys of a repeat are skipped, not merged into it.
      for (const TEntry& e : entries) repeated = repeated || e.Name == name;
      skipping = !UsableName(name) || repeated;
      // The push_back below may move the entries, so the old pointer is dropped and a new one
      // taken afterwards.
      current = nullptr;
      if (!skipping) {
        entries.push_back(TEntry{});
        entries.back().Name = std::string(name);
        current = &entries.back();
      }
      continue;
    }
    if (skipping || !current) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (key == "up") current->Up = SplitCommand(value);
    else if (key == "down") current->Down = SplitCommand(value);
    else if (key == "status") current->Status = SplitCommand(value);
    else if (key == "upword") current->UpWord = std::string(value);
    else if (key == "simulate") current->Simulate = ParseOutcomes(value);
    else if (key == "user") current->User = std::string(value.substr(0, RasMaxUserName));
    else if (key == "device") current->Device = std::string(value.substr(0, RasMaxDeviceName));
    // Unknown keys are left alone, so a newer phone book still reads.
  }
}

}  // namespace rasapi
