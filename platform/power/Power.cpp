#include "platform/power/Power.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/files/Files.h"
#include "platform/runtime/Settings.h"
#include "platform/shell/Shell.h"

namespace platform {

std::vector<std::string> PowerCommand(uint32_t flags) {
  // Power-off and reboot win over a plain log-off, as they do on the system
  // this stands in for; force only matters alone, where it means restarting
  // the graphical session.
  if (flags & (EWX_SHUTDOWN | EWX_POWEROFF)) {
    if (flags & EWX_REBOOT) return {"systemctl", "reboot"};
    return {"systemctl", "poweroff"};
  }
  if (flags & EWX_REBOOT) return {"systemctl", "reboot"};
  if (flags & EWX_FORCE) return {"systemctl", "restart", "display-manager"};
  const char* session = std::getenv("XDG_SESSION_ID");
  return {"loginctl", "terminate-session", session && *session ? session : "self"};
}

bool ExitWindowsEx(uint32_t flags, uint32_t reserved) {
  const std::string& log = Settings().PowerLog;
  if (!log.empty()) {
    static std::mutex logMutex;
    std::lock_guard<std::mutex> lock(logMutex);
    const std::string line = "ExitWindowsEx " + std::to_string(flags) + " " + std::to_string(reserved) + "\n";
    files::TFile file;
    if (!file.Open(log, files::TFile::fmAppend)) return false;
    const bool written = file.Write(line.data(), line.size()) && file.Sync();
    return file.Close() && written;
  }
  if (const char* guard = std::getenv(NoPowerVariable); guard && *guard) {
    static const char report[] = "ExitWindowsEx refused: a power action without W32_POWER_LOG in a test run\n";
    (void)!::write(2, report, sizeof report - 1);
    std::abort();
  }
  return shell::StartProgram(PowerCommand(flags));
}

}  // namespace platform
