// netferry: the gateway between a FidoNet node's folders and Internet mail.
#include <string>
#include <vector>

#include "netferry/tasks/Authorize.h"
#include "netferry/tasks/ProgramEntry.h"
#include "netferry/network/MailSession.h"
#include "netferry/tasks/SessionTasks.h"
#include "netferry/tasks/Usage.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/Settings.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // --help and --version are answered before any setting, window or file.
  if (const auto answer = InfoAnswer(arguments, platform::forms::WindowRendererBuilt())) {
    platform::WriteStandardOutput(*answer);
    return 0;
  }
  platform::LoadSettingsFromEnvironment();
  if (AsksToAuthorize(arguments)) return RunAuthorize(arguments);
  // The windows through Qt when a display answers and W32_HEADLESS is not
  // 1, headless otherwise; Qt goes when the renderer does.
  const auto renderer = platform::forms::ChooseRenderer(argc, argv);
  InstallSessionTasks();
  const int code = RunNetferry(arguments);
  return code;
}
