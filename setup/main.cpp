// setup: the installer of the tray tool.
#include "platform/forms/Renderer.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/runtime/Settings.h"
#include "setup/Setup.h"

int main(int argc, char** argv) {
  platform::LoadSettingsFromEnvironment();
  const auto renderer = platform::forms::ChooseRenderer(argc, argv);
  // Nobody could press a button of a window without a screen: say so
  // rather than wait for ever.
  if (!renderer->Windowed()) {
    platform::forms::MessageBox("Haltbox - Installation", "The installer needs a display to show its window.",
                                platform::forms::MB_OK | platform::forms::MB_ICONERROR);
    return 1;
  }
  return RunSetup();
}
