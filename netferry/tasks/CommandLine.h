// The command line: the switches a scheduler or a mailer's event passes, and
// the state they leave for task control.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/core/Stopwatch.h"

extern std::atomic<bool> CmdSend;
extern std::atomic<bool> CmdGet;
extern std::atomic<bool> AutoShutdown;
// Seconds; 0 = that side is not polled.
extern std::atomic<uint16_t> SendPollInterval;
extern std::atomic<uint16_t> GetPollInterval;
// The stopwatch of a side's polling: started with the program, again by the
// switch that sets the side's interval and when a task of the side ends.
TStopwatch& PollStopwatch(bool Send);

// What the switches of the arguments ask for, read without acting on it.
struct TCommandLine {
  bool HangUp = false;
  bool Shutdown = false;
  bool Send = false;
  bool Get = false;
  bool PutGiven = false;
  bool CheckGiven = false;
  uint16_t PutSeconds = 0;
  uint16_t CheckSeconds = 0;
  bool CfgGiven = false;
  std::string Cfg;
};

// The switches that occur anywhere in one argument.
TCommandLine ReadSwitches(std::string_view Argument);
// The arguments up to the first empty one, each read as ReadSwitches does;
// a later value of a switch replaces an earlier one.
TCommandLine ReadCommandLine(const std::vector<std::string>& Arguments);

// Applies every switch that occurs anywhere in one argument, in a fixed
// order; a hang-up is done at once. True when the argument asked for one.
bool ApplySwitches(std::string_view Argument);
// The arguments up to the first empty one. True when one asked for a hang-up.
bool ApplyCommandLine(const std::vector<std::string>& Arguments);

// A polling interval in minutes as the 16-bit count of seconds: values
// above 1,092 minutes are held at 65,535 seconds, negative ones give 0.
uint16_t PollSeconds(int32_t Minutes);
