// The installer's window and its three buttons.
#pragma once
#include <memory>
#include <string>

#include "platform/forms/Controls.h"

extern const char* const UninstallKey;

class TSetupForm : public platform::forms::TForm {
 public:
  TSetupForm();
  ~TSetupForm() override;

  platform::forms::TLabel* WelcomeLabel;
  platform::forms::TFrame* InstallFrame;
  platform::forms::TLabel* LanguageLabel;
  platform::forms::TOptionButton* Option1;
  platform::forms::TOptionButton* Option2;
  platform::forms::TCheckBox* Check2;
  platform::forms::TLabel* PathLabel;
  platform::forms::TTextBox* Text1;
  platform::forms::TButton* Command1;
  platform::forms::TFrame* UninstallFrame;
  platform::forms::TLabel* UninstallLabel;
  platform::forms::TButton* Command2;
  platform::forms::TButton* Command3;

  // Install: true when everything was copied, registered and started.
  bool Command1Click();
  void Command2Click();
  void Command3Click();

  // How the installer ended: 0, or 1 after a failed installation.
  int ExitCode() const { return exitCode_; }

 private:
  // Shows the error, ends the installer; false.
  bool Fail(const std::string& text);
  std::unique_ptr<platform::forms::TControl> owned_[13];
  int exitCode_ = 0;
};

extern TSetupForm* SetupForm;

// Builds the window, shows it and runs the loop until the installer ends;
// the exit code.
int RunSetup();
