/*
 * Runs the device grant from the command line and turns its end into an exit code. The settings
 * file is chosen and read first, then its OAuth settings and CA file are checked, so a settings
 * fault ends the run before the grant starts. Faults go to standard error, while the grant's own
 * texts go to standard output, one per line.
 */
#include "netferry/tasks/Authorize.h"

#include <algorithm>

#include "netferry/config/Configuration.h"
#include "netferry/credentials/DeviceGrant.h"
#include "netferry/tasks/CommandLine.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"

namespace {

constexpr int SettingsError = 2;
constexpr int NotGranted = 4;

int SettingsFault(const std::string& line) {
  platform::WriteStandardError(line + "\n");
  return SettingsError;
}

}  // namespace

bool AsksToAuthorize(const std::vector<std::string>& Arguments) {
  return std::find(Arguments.begin(), Arguments.end(), "--authorize") != Arguments.end();
}

int RunAuthorize(const std::vector<std::string>& Arguments) {
  const TCommandLine line = ReadCommandLine(Arguments);
  if (line.CfgGiven) ConfigFileName = line.Cfg;
  if (!ReadCommonConfiguration()) return SettingsFault("** Error reading configuration " + ConfigFileName);
  if (const std::string fault = OAuthSettingsFault(Configuration.OAuth, true); !fault.empty())
    return SettingsFault(fault);
  // An empty name skips this check, so only a file that was named has to exist.
  if (const std::string ca = Configuration.TlsCaFile; !ca.empty() && !platform::files::FileExists(ca))
    return SettingsFault("** TLSCAFILE not found: " + ca);
  TOAuthClient client;
  const TGrantEnd end = RunDeviceGrant(client, [](const std::string& text) { platform::WriteStandardOutput(text + "\n"); });
  return end == TGrantEnd::Stored ? 0 : NotGranted;
}
