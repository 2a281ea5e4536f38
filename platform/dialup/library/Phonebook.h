// The phone book: a text file of sections, one per entry, named as the
// entry. An entry either names the commands that bring its link up and down
// and tell whether it is up, or a simulated outcome per dial attempt.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rasapi {

enum TOutcomeKind { okConnected, okBusy, okNoAnswer, okError, okOnline };

struct TOutcome {
  TOutcomeKind Kind = okConnected;
  uint32_t Value = 0;  // seconds until connected, or the error code
};

struct TEntry {
  std::string Name;
  std::vector<std::string> Up, Down, Status;  // argv, never through a shell
  std::string UpWord;                          // a word the status output must hold
  std::vector<TOutcome> Simulate;              // attempt k takes item k, the last repeats
  std::string User;
  std::string Device;
  bool IsCommand() const { return !Up.empty(); }
  bool IsSimulated() const { return !IsCommand() && !Simulate.empty(); }
  bool StartsOnline() const { return IsSimulated() && Simulate.front().Kind == okOnline; }
  TOutcome OutcomeOf(int attempt) const;
};

// Splits a command line on blanks and tabs: no quoting, no expansion.
std::vector<std::string> SplitCommand(std::string_view line);

// False when the file cannot be read; entries without a usable name (empty,
// over 256 characters, control characters, a repeated name) are left out.
bool ReadPhonebook(const std::string& path, std::vector<TEntry>& entries);
// The same for the text of a phone book.
void ParsePhonebook(std::string_view text, std::vector<TEntry>& entries);
std::vector<TOutcome> ParseOutcomes(std::string_view text);

}  // namespace rasapi
