// setup: the installer of the tray tool.
#include "platform/forms/qt/QtRenderer.h"
#include "platform/runtime/Settings.h"
#include "setup/Setup.h"

int main(int argc, char** argv) {
  platform::LoadSettingsFromEnvironment();
  const auto renderer = platform::forms::ChooseRenderer(argc, argv);
  return RunSetup();
}
