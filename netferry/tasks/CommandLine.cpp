/*
 * Parses the command-line switches and carries them out. ReadSwitches does the parsing for two
 * paths: ReadCommandLine merges the results into one value and changes no shared state, while
 * ApplySwitches writes them to the atomics and ConfigFileName and restarts the stopwatches. The
 * polling and start-up code then reads that state.
 */
#include "netferry/tasks/CommandLine.h"

#include <algorithm>

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/DialUp.h"

std::atomic<bool> CmdSend{false};
std::atomic<bool> CmdGet{false};
std::atomic<bool> AutoShutdown{false};
std::atomic<uint16_t> SendPollInterval{0};
std::atomic<uint16_t> GetPollInterval{0};

// Made at the first use, not among the statics: a stopwatch reads the clock.
TStopwatch& PollStopwatch(bool Send) {
  static TStopwatch send, get;
  return Send ? send : get;
}

namespace {

constexpr std::size_t ArgumentLength = 79;
constexpr std::size_t PollDigits = 4;

bool Has(const std::string& argument, std::string_view key) { return argument.find(key) != std::string::npos; }

// The value after a switch, when the switch is there.
bool ValueAfter(const std::string& argument, std::string_view key, std::string& value, std::size_t max) {
  // Only the first occurrence counts, and the value is whatever follows it, up to max characters,
  // with no stop at a space or slash. /CFG: therefore takes the rest of the argument and has to
  // come last in it; "/PUT:12345" yields "1234".
  const std::size_t at = argument.find(key);
  if (at == std::string::npos) return false;
  value = argument.substr(at + key.size(), max);
  return true;
}

}  // namespace

uint16_t PollSeconds(int32_t Minutes) {
  // Widened before multiplying, because a large 32-bit count times 60 would overflow. 1092 gives
  // 65520 and fits; 1093 gives 65580 and is held at 65535.
  const int64_t seconds = static_cast<int64_t>(Minutes) * 60;
  return static_cast<uint16_t>(std::clamp<int64_t>(seconds, 0, 65535));
}

TCommandLine ReadSwitches(std::string_view Argument) {
  const std::string argument = Cut(UpperCase(Argument), ArgumentLength);
  TCommandLine line;
  line.HangUp = Has(argument, "/HANGUP");
  line.Shutdown = Has(argument, "/SHUTDOWN");
  line.Send = Has(argument, "/AUTO") || Has(argument, "/SEND");
  line.Get = Has(argument, "/AUTO") || Has(argument, "/GET");
  std::string value;
  // The assignment inside the condition is intended: the flag records that the switch was present,
  // so an interval of 0 still replaces an earlier one.
  if ((line.PutGiven = ValueAfter(argument, "/PUT:", value, PollDigits))) line.PutSeconds = PollSeconds(ParseNumber(value));
  if ((line.CheckGiven = ValueAfter(argument, "/CHECK:", value, PollDigits)))
    line.CheckSeconds = PollSeconds(ParseNumber(value));
  if ((line.CfgGiven = ValueAfter(argument, "/CFG:", value, ArgumentLength))) line.Cfg = value;
  return line;
}

TCommandLine ReadCommandLine(const std::vector<std::string>& Arguments) {
  TCommandLine all;
  for (const std::string& argument : Arguments) {
    if (argument.empty()) break;
    const TCommandLine one = ReadSwitches(argument);
    all.HangUp = all.HangUp || one.HangUp;
    all.Shutdown = all.Shutdown || one.Shutdown;
    all.Send = all.Send || one.Send;
    all.Get = all.Get || one.Get;
    if (one.PutGiven) {
      all.PutGiven = true;
      all.PutSeconds = one.PutSeconds;
    }
    if (one.CheckGiven) {
      all.CheckGiven = true;
      all.CheckSeconds = one.CheckSeconds;
    }
    if (one.CfgGiven) {
      all.CfgGiven = true;
      all.Cfg = one.Cfg;
    }
  }
  return all;
}

bool ApplySwitches(std::string_view Argument) {
  const TCommandLine line = ReadSwitches(Argument);
  // Without a DialState there is nothing to hang up, but the request is still reported through the
  // return value.
  if (line.HangUp && DialState) HangUp(*DialState, true);
  if (line.Shutdown) AutoShutdown = true;
  if (line.Send) CmdSend = true;
  if (line.Get) CmdGet = true;
  if (line.PutGiven) {
    SendPollInterval = line.PutSeconds;
    PollStopwatch(true).Start();
  }
  if (line.CheckGiven) {
    GetPollInterval = line.CheckSeconds;
    PollStopwatch(false).Start();
  }
  if (line.CfgGiven) ConfigFileName = line.Cfg;
  return line.HangUp;
}

bool ApplyCommandLine(const std::vector<std::string>& Arguments) {
  bool hangUp = false;
  for (const std::string& argument : Arguments) {
    if (argument.empty()) break;
    // ApplySwitches stands on the left of || so that it runs for each argument; the other way
    // round, the switches after a hang-up would be skipped.
    hangUp = ApplySwitches(argument) || hangUp;
  }
  return hangUp;
}
