// haltbox: the shutdown tray tool.
#include "platform/runtime/Settings.h"

int main() {
  platform::LoadSettingsFromEnvironment();
  return 0;
}
