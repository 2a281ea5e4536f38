// The platform layer's settings: the W32_* environment variables, read once
// at start into one record that tests may also fill in directly.
#pragma once
#include <string>

namespace platform {

struct TPlatformSettings {
  std::string Drives[26];        // W32_DRIVE_<L>: folder of drive letter L
  std::string ProgramDir;        // W32_PROGRAM_DIR: empty = the executable's folder
  std::string Services = "/etc/services";       // W32_SERVICES
  std::string Phonebook;         // W32_PHONEBOOK
  std::string DialupLibrary;     // W32_DIALUP_LIBRARY: empty = beside the program, then the library path
  std::string Editor = "xdg-open";              // W32_EDITOR ("NOTEPAD")
  std::string Terminal = "x-terminal-emulator"; // W32_TERMINAL ("command.com")
  std::string RegistryDir;       // W32_REGISTRY_DIR
  std::string PowerLog;          // W32_POWER_LOG: set = power actions are recorded, not run
  bool Headless = false;         // W32_HEADLESS=1

  TPlatformSettings();
};

// The record in force. Defaults until LoadSettingsFromEnvironment runs.
TPlatformSettings& Settings();

// Reads the W32_* variables into Settings(); unset ones keep their defaults.
void LoadSettingsFromEnvironment();

// The folder a drive letter (either case) maps to; "/" when unmapped.
const std::string& DriveFolder(char letter);

}  // namespace platform
