/*
 * Keeps one process-wide record, built with defaults on first use and refilled in place from the
 * environment. References handed out stay valid across a reload, but their contents change. No
 * lock guards the record, so loading belongs before other threads use it.
 */
#include "platform/runtime/Settings.h"

#include <cstdlib>

namespace platform {

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

// An unset variable keeps the field; one set to nothing clears it.
void Take(const char* name, std::string& field) {
  if (const char* value = std::getenv(name)) field = value;
}

}  // namespace

TPlatformSettings::TPlatformSettings()
    : Phonebook(HomeFolder() + "/.config/netferry/phonebook"),
      RegistryDir(HomeFolder() + "/.local/share/netferry/registry") {
  for (auto& drive : Drives) drive = "/";
}

TPlatformSettings& Settings() {
  static TPlatformSettings settings;
  return settings;
}

void LoadSettingsFromEnvironment() {
  TPlatformSettings& s = Settings();
  // Resets first, so values from an earlier load or set by hand do not linger.
  s = TPlatformSettings();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string name = "W32_DRIVE_";
    name += letter;
    Take(name.c_str(), s.Drives[letter - 'A']);
    // Take lets an empty value through, so the root is put back here.
    if (s.Drives[letter - 'A'].empty()) s.Drives[letter - 'A'] = "/";
  }
  Take("W32_PROGRAM_DIR", s.ProgramDir);
  Take("W32_SERVICES", s.Services);
  Take("W32_PHONEBOOK", s.Phonebook);
  Take("W32_DIALUP_LIBRARY", s.DialupLibrary);
  Take("W32_EDITOR", s.Editor);
  Take("W32_TERMINAL", s.Terminal);
  Take("W32_REGISTRY_DIR", s.RegistryDir);
  Take("W32_POWER_LOG", s.PowerLog);
  const char* headless = std::getenv("W32_HEADLESS");
  s.Headless = headless && std::string(headless) == "1";
}

const std::string& DriveFolder(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') {
    static const std::string root = "/";
    return root;
  }
  // 'c' was folded to 'C' above and reads Drives[2].
  return Settings().Drives[letter - 'A'];
}

}  // namespace platform
