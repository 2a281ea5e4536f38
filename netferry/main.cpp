// netferry: the gateway between a FidoNet node's folders and Internet mail.
#include <string>
#include <vector>

#include "netferry/tasks/ProgramEntry.h"
#include "netferry/network/MailSession.h"
#include "netferry/tasks/SessionTasks.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/runtime/Settings.h"

int main(int argc, char** argv) {
  platform::LoadSettingsFromEnvironment();
  // The windows through Qt when a display answers and W32_HEADLESS is not
  // 1, headless otherwise; Qt goes when the renderer does.
  const auto renderer = platform::forms::ChooseRenderer(argc, argv);
  InstallSessionTasks();
  const int code = RunNetferry(std::vector<std::string>(argv + 1, argv + argc));
  return code;
}
