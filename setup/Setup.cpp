/*
 * Builds a single installer window, runs it and turns the outcome into an exit code. The
 * constructor lays out the controls and ties the buttons to the click methods. Installing copies
 * three files, then writes the registry, starts the program and ends the loop; uninstalling
 * removes registry entries and leaves the window open. A failed folder or copy step goes through
 * Fail, which sets the code that RunSetup hands back once the loop has ended.
 */
#include "setup/Setup.h"

#include "platform/files/Files.h"
#include "platform/forms/CloseRequest.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/WindowLoop.h"
#include "platform/shell/Shell.h"
#include "registry/Keys.h"
#include "registry/Registry.h"

using namespace platform::forms;
namespace files = platform::files;

// Path below HKEY_LOCAL_MACHINE. The installation puts two values under it, and uninstalling
// deletes the key as a whole.
const char* const UninstallKey = "software\\microsoft\\windows\\currentversion\\uninstall\\Tamsel Haltbox";

// Borrowed from RunSetup, which owns the form; null before the form is built and after the loop
// has ended.
TSetupForm* SetupForm = nullptr;

namespace {

constexpr int Twips = TForm::TwipsPerPixel;

// Creates the control under its parent and moves ownership into the slot. The returned pointer is
// borrowed and typed, and is good only as long as the slot holds the control.
template <class T>
T* Make(std::unique_ptr<TControl>& slot, TControl* parent, const char* name, int left, int top, int width,
        int height, const char* caption) {
  auto control = std::make_unique<T>(parent, name);
  T* raw = control.get();
  raw->SetBounds(left, top, width, height);
  raw->SetCaption(caption);
  slot = std::move(control);
  return raw;
}

TLabel* Wrapped(TLabel* label) {
  label->SetWordWrap(true);
  return label;
}

}  // namespace

TSetupForm::TSetupForm() : TForm("Form1") {
  SetCaption("Haltbox - Installation");
  SetBorderStyle(bsSingle);
  SetBorderIcons(0);  // no control box
  // As wide as designed (4890 twips); the designed height (2250 twips)
  // cannot hold the controls listed, so the window is as tall as they need.
  SetBounds(3825 / Twips, 1365 / Twips, 4890 / Twips, 368 + FrameHeight);
  SetIcon("haltbox");
  SetFont({"MS Sans Serif", 11, clWindowText, false, false});
  const int w = ClientWidth();
  WelcomeLabel = Wrapped(Make<TLabel>(owned_[0], this, "WelcomeLabel", 8, 6, w - 16, 42,
                                      "Welcome to the Installation of Haltbox! Please follow the easy "
                                      "(un)installation-steps. Haltbox is freeware."));
  InstallFrame = Make<TFrame>(owned_[1], this, "InstallFrame", 8, 50, w - 16, 176, "Installation");
  // The frame leaves 8 pixels on both sides of the window, and its controls leave 8 more on both
  // sides of the frame: 16 + 16 = 32.
  const int fw = w - 32;
  LanguageLabel = Make<TLabel>(owned_[2], InstallFrame, "LanguageLabel", 8, 18, fw, 16, "Please choose a language.");
  Option1 = Make<TOptionButton>(owned_[3], InstallFrame, "Option1", 8, 36, fw / 2, 20, "English");
  Option2 = Make<TOptionButton>(owned_[4], InstallFrame, "Option2", 8 + fw / 2, 36, fw / 2, 20, "Deutsch");
  Option1->SetChecked(true);
  Check2 = Make<TCheckBox>(owned_[5], InstallFrame, "Check2", 8, 60, fw, 20, "Make it automatically run");
  PathLabel = Make<TLabel>(owned_[6], InstallFrame, "PathLabel", 8, 86, fw, 16, "Please type in the path.");
  Text1 = Make<TTextBox>(owned_[7], InstallFrame, "Text1", 8, 104, fw, 22, "C:\\haltbox\\");
  Command1 = Make<TButton>(owned_[8], InstallFrame, "Command1", 8, 136, fw, 28, "Install");
  UninstallFrame = Make<TFrame>(owned_[9], this, "UninstallFrame", 8, 232, w - 16, 92, "Uninstallation");
  UninstallLabel = Wrapped(Make<TLabel>(owned_[10], UninstallFrame, "UninstallLabel", 8, 18, fw, 32,
                                        "Click the button below if you want to uninstall Haltbox."));
  Command2 = Make<TButton>(owned_[11], UninstallFrame, "Command2", 8, 54, fw, 28, "Uninstall");
  Command3 = Make<TButton>(owned_[12], this, "Command3", 8, 332, w - 16, 28, "Exit");
  Command1->OnClick = [this](TButton&) { Command1Click(); };
  Command2->OnClick = [this](TButton&) { Command2Click(); };
  Command3->OnClick = [this](TButton&) { Command3Click(); };
  SetActiveControl(Text1);
}

TSetupForm::~TSetupForm() {
  // Goes from the first slot to the last, so a frame goes before the controls inside it; the
  // array's own destruction would take the reverse order.
  for (auto& control : owned_) control.reset();
}

// Returns false so that a caller can leave with "return Fail(...)". Nothing is rolled back: files
// copied before the failure stay in the folder.
bool TSetupForm::Fail(const std::string& text) {
  MessageBox("Installation failed!", text, MB_OK | MB_ICONERROR);
  exitCode_ = 1;
  Application().Terminate();
  return false;
}

bool TSetupForm::Command1Click() {
  std::string folder = Text1->Text();
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  // One level only: a missing parent is an error, not made on the way.
  if (!files::DirectoryExists(Text1->Text()) && !files::DirectoryExists(folder) && !files::CreateDirectory(folder))
    return Fail("The folder " + folder + " cannot be created.");
  folder += '\\';
  std::string source = files::ProgramDir();
  if (source.empty() || (source.back() != '\\' && source.back() != '/')) source += '\\';

  const bool english = Option1->Checked();
  // The language selects which program file is installed, but the target is haltbox.exe either
  // way. Setup.exe is copied along because UninstallString points to it in the target folder.
  const struct {
    const char* From;
    const char* To;
  } copies[] = {
      {english ? "en.tsi" : "de.tsi", "haltbox.exe"},
      {"Setup.exe", "Setup.exe"},
      {english ? "Readme.txt" : "Liesmich.txt", english ? "Readme.txt" : "Liesmich.txt"},
  };
  for (const auto& copy : copies) {
    // Each copy is whole on disk before it replaces what was there.
    if (!files::CopyFile(source + copy.From, folder + copy.To))
      return Fail("The file " + source + copy.From + " cannot be copied to " + folder + copy.To + ".");
  }
  // The registry is written after the last copy has succeeded, so a failed copy leaves no entries
  // behind. These calls report nothing back and cannot stop the installation.
  if (Check2->Checked()) RegWriteString(HKEY_LOCAL_MACHINE, RunKey, RunValueName, folder + "haltbox.exe");
  RegWriteString(HKEY_LOCAL_MACHINE, UninstallKey, "DisplayName", "Tamsel Haltbox");
  RegWriteString(HKEY_LOCAL_MACHINE, UninstallKey, "UninstallString", folder + "Setup.exe");
  MessageBox("Installation ready!", "Installation is ready. Haltbox will now be run. Have phun!",
             MB_OK | MB_ICONINFORMATION);
  // Minimised with the focus on the system this stands in for; the tray
  // tool shows no window at start here anyway.
  platform::shell::ShellExecute("open", folder + "haltbox.exe", "", folder);
  Application().Terminate();
  return true;
}

// Undoes the registry part alone and does not end the loop, so the window stays until it is
// closed.
void TSetupForm::Command2Click() {
  RegDeleteValueName(HKEY_LOCAL_MACHINE, RunKey, RunValueName);
  RegDeleteKeyName(HKEY_LOCAL_MACHINE, UninstallKey);
  MessageBox("Uninstallation ready!",
             "Uninstallation is now ready. Only the changes in the registry made by the installation are removed. "
             "Please delete the files manually.",
             MB_OK | MB_ICONINFORMATION);
}

void TSetupForm::Command3Click() { Application().Terminate(); }

int RunSetup() {
  InstallCloseRequestHandlers();
  Application().SetTitle("Haltbox - Installation");
  auto form = std::make_unique<TSetupForm>();
  SetupForm = form.get();
  Application().SetMainForm(form.get());
  form->Show();
  RunWindowLoop();
  // Read while the form still exists; the two borrowed pointers are cleared before the form is
  // destroyed.
  const int code = form->ExitCode();
  Application().SetMainForm(nullptr);
  SetupForm = nullptr;
  form.reset();
  return code;
}
