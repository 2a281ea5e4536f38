#include "netferry/tasks/ProgramEntry.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "netferry/tasks/CommandLine.h"
#include "netferry/tasks/ButtonHandlers.h"
#include "netferry/tasks/GuardedHandler.h"
#include "netferry/tasks/Shutdown.h"
#include "netferry/tasks/TaskControl.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/TaskWiring.h"
#include "netferry/tasks/RunOutcome.h"
#include "netferry/tasks/StartNotice.h"
#include "netferry/network/DialUp.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/CloseRequest.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/WindowLoop.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Threads.h"

using platform::forms::Application;

std::vector<std::string> ProgramArguments;

namespace {

void OutOfMemory() { platform::RunError(platform::reOutOfMemory); }

std::atomic<uint32_t> windowThread{0};
// The command line asked for an automatic shutdown: the exit code tells
// how the run went.
bool unattended = false;

// A window procedure of the window's thread that raises is a handler there:
// its exception is shown. On a task's thread the exception goes on and ends
// the task, as any exception inside a task does.
void ShowWindowException(std::exception_ptr error) {
  if (platform::GetCurrentThreadId() != windowThread) std::rethrow_exception(error);
  ShowHandlerException(std::move(error));
}

}  // namespace

void RunMail() {
  platform::EnableFatalPolicy();
  std::set_new_handler(OutOfMemory);
  // The window is drawn before any work starts.
  platform::ProcessMessages();

  // Only the headless renderer passes it on: a window shows itself.
  platform::forms::ShowNotice(StartNotice(ReadCommandLine(ProgramArguments)));
  const bool hangUp = ApplyCommandLine(ProgramArguments);
  unattended = AutoShutdown;
  if (hangUp && AutoShutdown && !CmdSend && !CmdGet) {
    Relaydesk->Close();
    return;
  }
  // What a handler raises is shown, and the rest of the command line is
  // still carried out, so an unattended run reaches its end.
  RunGuarded([] {
    if (CmdSend && CmdGet)
      RunButtonClick();
    else if (CmdSend)
      SendButtonClick();
    else if (CmdGet)
      GetOnlyClick();
  });
  if (SendPollInterval != 0 || GetPollInterval != 0) {
    RunGuarded([] { StartTask(tkPolling); });
  } else if (AutoShutdown && !SendRunning && !GetRunning) {
    // Nothing was started whose end could close the program: an
    // unattended run ends here rather than waiting for ever.
    AutomaticShutdown();
  }
}

void RunWindowLoop() { platform::forms::RunWindowLoop(RunGuarded); }

int RunNetferry(const std::vector<std::string>& Arguments) {
  ProgramArguments = Arguments;
  windowThread = platform::GetCurrentThreadId();

  // The modules' start-up steps.
  // The polling intervals count from the program's start.
  PollStopwatch(true).Start();
  PollStopwatch(false).Start();
  platform::forms::InstallCloseRequestHandlers();
  platform::SetMessageExceptionHandler(ShowWindowException);

  Application().SetTitle("Netferry Mailer");
  auto desk = std::make_unique<TRelaydesk>();
  Relaydesk = desk.get();
  desk->SetCaption("Netferry Mailer 2.00 WinSock/95");
  Application().SetMainForm(desk.get());
  BindTaskControl(*desk);

  auto about = std::make_unique<TAboutForm>();
  AboutForm = about.get();

  DialState = new TDialState();

  desk->OnFirstActivate = [](platform::forms::TForm&) { RunMail(); };
  desk->LoadDef();
  desk->Show();
  RunWindowLoop();

  // A worker that could not be stopped would keep the teardown waiting.
  if (WorkersLeftRunning()) platform::QuickExit(0);
  Application().SetMainForm(nullptr);
  about.reset();
  desk.reset();
  delete DialState;
  DialState = nullptr;
  platform::SetMessageExceptionHandler(nullptr);
  return unattended ? RunExitCode() : 0;
}
