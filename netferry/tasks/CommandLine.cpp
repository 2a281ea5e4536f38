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

namespace {

constexpr std::size_t ArgumentLength = 79;
constexpr std::size_t PollDigits = 4;

bool Has(const std::string& argument, std::string_view key) { return argument.find(key) != std::string::npos; }

// The value after a switch, when the switch is there.
bool ValueAfter(const std::string& argument, std::string_view key, std::string& value, std::size_t max) {
  const std::size_t at = argument.find(key);
  if (at == std::string::npos) return false;
  value = argument.substr(at + key.size(), max);
  return true;
}

}  // namespace

uint16_t PollSeconds(int32_t Minutes) {
  const int64_t seconds = static_cast<int64_t>(Minutes) * 60;
  return static_cast<uint16_t>(std::clamp<int64_t>(seconds, 0, 65535));
}

bool ApplySwitches(std::string_view Argument) {
  const std::string argument = Cut(UpperCase(Argument), ArgumentLength);
  bool hangUp = false;
  if (Has(argument, "/HANGUP")) {
    if (DialState) HangUp(*DialState, true);
    hangUp = true;
  }
  if (Has(argument, "/SHUTDOWN")) AutoShutdown = true;
  if (Has(argument, "/AUTO")) {
    CmdSend = true;
    CmdGet = true;
  }
  if (Has(argument, "/SEND")) CmdSend = true;
  if (Has(argument, "/GET")) CmdGet = true;
  std::string value;
  if (ValueAfter(argument, "/PUT:", value, PollDigits)) {
    SendPollInterval = PollSeconds(ParseNumber(value));
    StartStopwatch(7);
  }
  if (ValueAfter(argument, "/CHECK:", value, PollDigits)) {
    GetPollInterval = PollSeconds(ParseNumber(value));
    StartStopwatch(8);
  }
  if (ValueAfter(argument, "/CFG:", value, ArgumentLength)) ConfigFileName = value;
  return hangUp;
}

bool ApplyCommandLine(const std::vector<std::string>& Arguments) {
  bool hangUp = false;
  for (const std::string& argument : Arguments) {
    if (argument.empty()) break;
    hangUp = ApplySwitches(argument) || hangUp;
  }
  return hangUp;
}
