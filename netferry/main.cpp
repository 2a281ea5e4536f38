// netferry: the gateway between a FidoNet node's folders and Internet mail.
#include "platform/runtime/Settings.h"

int main() {
  platform::LoadSettingsFromEnvironment();
  return 0;
}
