// The tray tool's one window: the information window, invisible at start,
// which owns the tray icon and the pop-up menu.
#pragma once
#include <memory>
#include <string>

#include "platform/forms/Controls.h"
#include "platform/forms/Tray.h"
#include "registry/Keys.h"

class TForm1 : public platform::forms::TForm {
 public:
  TForm1();
  ~TForm1() override;

  platform::forms::TFrame* HelpFrame;
  platform::forms::TLabel* HelpLabel;
  platform::forms::TFrame* CommandLineFrame;
  platform::forms::TLabel* CommandLineLabel;
  platform::forms::TFrame* SourceFrame;
  platform::forms::TLabel* SourceLabel;
  platform::forms::TButton* Command1;
  // The top-level menu that is never shown, with its item array.
  platform::forms::TPopupMenu mnuSystemtray;
  platform::forms::TMenuItem& mnuSystemtrayunter(int index) { return mnuSystemtray.Item(static_cast<std::size_t>(index)); }

  // The tray icon record this window adds and deletes.
  platform::forms::TNotifyIconData TrayRecord() const;
  void AddTrayIcon();
  // The window's query-unload: the tray icon goes.
  void QueryUnload();
  // Unloads the window and ends the program.
  void Unload();

  // The window's mouse-move event; tray events arrive here.
  void FormMouseMove(int x, int y);
  void MenuClick(int index);
  // The data of the autostart value: the program's folder and haltbox.exe.
  static std::string AutostartPath();

 private:
  std::unique_ptr<platform::forms::TControl> owned_[7];
  bool busy_ = false;
};

extern TForm1* Form1;
