// A secret printed by a command of the settings (SMTPPASSWORDCMD,
// POPPASSWORDCMD, OAUTHCLIENTSECRETCMD): its first line, within NETTIMEOUT.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct TSecretFromCommand {
  bool Taken = false;
  bool Stopped = false;  // a stop request ended the command
  std::string Secret;    // wiped by the holder (platform::WipeText)
  // Why not: "exit 3", "no output", "no answer within NETTIMEOUT", ...
  std::string Failure;
};

// NetTimeout in seconds; at least one second is given.
TSecretFromCommand RunSecretCommand(const std::string& Command, uint16_t NetTimeout, const std::atomic<bool>* Stop);
