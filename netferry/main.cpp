// netferry: the gateway between a FidoNet node's folders and Internet mail.
#include <string>
#include <vector>

#include "netferry/core/ProgramEntry.h"
#include "netferry/network/MailSession.h"
#include "platform/forms/Headless.h"
#include "platform/forms/Renderer.h"
#include "platform/runtime/Settings.h"

int main(int argc, char** argv) {
  platform::LoadSettingsFromEnvironment();
  // The renderer is chosen here: headless until the window renderer is
  // built, then that one when a display is there and W32_HEADLESS is not 1.
  platform::forms::THeadlessRenderer headless;
  platform::forms::SetRenderer(&headless);
  InstallSessionTasks();
  const int code = RunNetferry(std::vector<std::string>(argv + 1, argv + argc));
  platform::forms::SetRenderer(nullptr);
  return code;
}
