/*
 * Carries out a command-line switch at start or puts the tool in the tray. RunHaltbox creates the
 * window and sets Form1 before it calls FormLoad, which works through that pointer. FormLoad
 * handles the switch first, then looks for another running copy, and adds the icon only when
 * neither ends the start. The window loop runs only if FormLoad returns true.
 */
#include "haltbox/Haltbox.h"

#include "haltbox/Form1.h"
#include "haltbox/Texts.h"
#include "platform/files/Files.h"
#include "platform/forms/CloseRequest.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/WindowLoop.h"
#include "platform/power/Power.h"
#include "platform/runtime/Instance.h"
#include "platform/shell/Shell.h"
#include "registry/Registry.h"

using namespace platform::forms;

namespace {

std::string ProgramName() {
  const std::string file = platform::files::ExtractFileName(platform::files::ProgramFile());
  return file.substr(0, file.size() - platform::files::ExtractFileExt(file).size());
}

}  // namespace

TSwitch ParseSwitch(std::string_view commandLine) {
  static const struct {
    const char* Text;
    TSwitch Switch;
  } switches[] = {
      {"/d", swDosPrompt}, {"/r", swRestart}, {"/s", swShutdown}, {"/b", swReboot}, {"/l", swLogoff},
      {"/D", swDosPrompt}, {"/R", swRestart}, {"/S", swShutdown}, {"/B", swReboot}, {"/L", swLogoff},
  };
  // The whole text must match, so "/s /r" finds no row and gives swNone.
  for (const auto& entry : switches)
    if (commandLine == entry.Text) return entry.Switch;
  return swNone;
}

bool HandleCommandLine(std::string_view commandLine) {
  switch (ParseSwitch(commandLine)) {
    case swDosPrompt:
      // Minimised with the focus there; a terminal here opens as it likes.
      platform::shell::ShellExecute("open", "command.com", "");
      // False lets the start go on: after opening the prompt the tool still settles in the tray,
      // unless another copy is running.
      return false;
    case swRestart:
      platform::ExitWindowsEx(platform::EWX_FORCE, 0);
      return true;
    case swShutdown:
      platform::ExitWindowsEx(platform::EWX_SHUTDOWN, 0);
      return true;
    case swReboot:
      platform::ExitWindowsEx(platform::EWX_REBOOT, 0);
      return true;
    case swLogoff:
      platform::ExitWindowsEx(platform::EWX_LOGOFF, 0);
      return true;
    case swNone:
      break;
  }
  return false;
}

std::string CommandLineText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    // The blank goes before every argument but the first, so none trails; with a trailing one
    // ParseSwitch would not match "/s".
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

bool FormLoad(std::string_view commandLine) {
  if (HandleCommandLine(commandLine)) {
    Form1->Unload();
    return false;
  }
  // A switch has been carried out before this check.
  if (platform::PreviousInstance(ProgramName())) {
    MessageBox(HaltboxTexts().Caption, HaltboxTexts().AlreadyRunning, MB_OK | MB_ICONWARNING);
    Form1->Unload();
    return false;
  }
  Form1->AddTrayIcon();
  Form1->Hide();
  // An empty value counts as autostart off; the tick depends on some text being there, not on
  // which path it names.
  const bool autostart = !RegReadString(HKEY_LOCAL_MACHINE, RunKey, RunValueName).empty();
  Form1->mnuSystemtrayunter(0).SetChecked(autostart);
  return true;
}

int RunHaltbox(std::string_view commandLine) {
  InstallCloseRequestHandlers();
  Application().SetTitle(HaltboxTexts().Caption);
  auto form = std::make_unique<TForm1>();
  Form1 = form.get();
  Application().SetMainForm(form.get());
  // Closing the window (or a close request) unloads it: the icon goes.
  form->OnClose = [](TForm&) { Form1->QueryUnload(); };
  form->OnCloseRequest = [](TForm&) { Form1->Unload(); };
  if (FormLoad(commandLine)) RunWindowLoop();
  // Both pointers are cleared while the form still exists, so neither is left pointing at a
  // destroyed window.
  Application().SetMainForm(nullptr);
  Form1 = nullptr;
  form.reset();
  return 0;
}
