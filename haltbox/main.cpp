// haltbox: the shutdown tray tool.
#include "haltbox/Haltbox.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/runtime/Settings.h"

// The renderer is held in a local, so it outlives the window and loop inside RunHaltbox.
int main(int argc, char** argv) {
  platform::LoadSettingsFromEnvironment();
  const auto renderer = platform::forms::ChooseRenderer(argc, argv);
  return RunHaltbox(CommandLineText(argc, argv));
}
