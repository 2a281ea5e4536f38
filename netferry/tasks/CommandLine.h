// The command line: the switches a scheduler or a mailer's event passes, and
// the state they leave for task control.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern std::atomic<bool> CmdSend;
extern std::atomic<bool> CmdGet;
extern std::atomic<bool> AutoShutdown;
// Seconds; 0 = that side is not polled.
extern std::atomic<uint16_t> SendPollInterval;
extern std::atomic<uint16_t> GetPollInterval;

// Applies every switch that occurs anywhere in one argument, in a fixed
// order; a hang-up is done at once. True when the argument asked for one.
bool ApplySwitches(std::string_view Argument);
// The arguments up to the first empty one. True when one asked for a hang-up.
bool ApplyCommandLine(const std::vector<std::string>& Arguments);

// A polling interval in minutes as the 16-bit count of seconds: values
// above 1,092 minutes are held at 65,535 seconds, negative ones give 0.
uint16_t PollSeconds(int32_t Minutes);
