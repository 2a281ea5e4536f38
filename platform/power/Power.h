// Ending the session or the machine: ExitWindowsEx over systemd and logind.
//   EWX_LOGOFF (0)              loginctl terminate-session (this session)
//   EWX_SHUTDOWN (1)            systemctl poweroff
//   EWX_REBOOT (2)              systemctl reboot
//   EWX_FORCE alone (4)         "restart Windows": the graphical session
//                               ends and the display manager starts anew
//                               (systemctl restart display-manager)
// With W32_POWER_LOG set nothing is carried out: the call is appended to
// that file as one line, "ExitWindowsEx FLAGS RESERVED" in decimal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t EWX_LOGOFF = 0;
constexpr uint32_t EWX_SHUTDOWN = 1;
constexpr uint32_t EWX_REBOOT = 2;
constexpr uint32_t EWX_FORCE = 4;
constexpr uint32_t EWX_POWEROFF = 8;

// The command a call carries out, program first.
std::vector<std::string> PowerCommand(uint32_t flags);

// True when the action was recorded or its command started.
bool ExitWindowsEx(uint32_t flags, uint32_t reserved);

// Set by the test launcher: a power action that would be carried out for
// real ends the process with a report instead, so no test can ever shut
// the machine down, whatever its settings.
constexpr const char* NoPowerVariable = "NETFERRY_NO_POWER";

}  // namespace platform
