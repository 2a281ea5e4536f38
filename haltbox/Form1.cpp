/*
 * Builds a borderless window of three framed texts and an OK button, and drives it from a tray
 * icon with a popup menu. The icon reports its events as WM_MOUSEMOVE, so they reach the form as
 * mouse moves whose horizontal position carries the real message. FormMouseMove recovers that
 * message and shows the window or opens the menu, and MenuClick then acts on the chosen item's
 * position. Leaving goes through Unload, which takes the icon away before ending the application.
 */
#include "haltbox/Form1.h"

#include "haltbox/Texts.h"
#include "platform/files/Files.h"
#include "platform/power/Power.h"
#include "platform/shell/Shell.h"
#include "registry/Registry.h"

using namespace platform::forms;

TForm1* Form1 = nullptr;

namespace {

constexpr int Twips = TForm::TwipsPerPixel;
constexpr uint32_t TrayIconId = 1;

// The slot owns the control; the returned pointer is only a view of it and dangles once the slot
// is reset.
template <class T>
T* Make(std::unique_ptr<TControl>& slot, TControl* parent, const char* name) {
  auto control = std::make_unique<T>(parent, name);
  T* raw = control.get();
  slot = std::move(control);
  return raw;
}

// A frame with one word-wrapped label filling it below its caption.
TLabel* FramedLabel(TFrame* frame, std::unique_ptr<TControl>& slot, const char* name, const std::string& text) {
  TLabel* label = Make<TLabel>(slot, frame, name);
  const TRect b = frame->Bounds();
  // Leaves 8 pixels at each side, 18 above for the caption and 6 below: a frame 98 high gets a
  // label 74 high.
  label->SetBounds(8, 18, b.Width - 16, b.Height - 24);
  label->SetWordWrap(true);
  label->SetCaption(text);
  return label;
}

}  // namespace

TForm1::TForm1() : TForm("Form1"), mnuSystemtray("mnuSystemtray", HaltboxTexts().MenuCaption) {
  const THaltboxTexts& t = HaltboxTexts();
  SetCaption(t.Caption);
  SetBorderStyle(bsNone);
  SetBorderIcons(0);
  SetShowInTaskBar(false);
  SetBounds(1470 / Twips, 720 / Twips, 7230 / Twips, 5580 / Twips);
  SetIcon("haltbox");
  SetFont({"MS Sans Serif", 11, clWindowText, false, false});

  const int width = ClientWidth() - 16;
  HelpFrame = Make<TFrame>(owned_[0], this, "HelpFrame");
  HelpFrame->SetBounds(8, 6, width, 98);
  HelpFrame->SetCaption(t.HelpFrame);
  HelpLabel = FramedLabel(HelpFrame, owned_[1], "HelpLabel", t.HelpText);
  CommandLineFrame = Make<TFrame>(owned_[2], this, "CommandLineFrame");
  CommandLineFrame->SetBounds(8, 108, width, 98);
  CommandLineFrame->SetCaption(t.CommandLineFrame);
  CommandLineLabel = FramedLabel(CommandLineFrame, owned_[3], "CommandLineLabel", t.CommandLineText);
  SourceFrame = Make<TFrame>(owned_[4], this, "SourceFrame");
  SourceFrame->SetBounds(8, 210, width, 64);
  SourceFrame->SetCaption(t.SourceFrame);
  SourceLabel = FramedLabel(SourceFrame, owned_[5], "SourceLabel", t.SourceText);
  Command1 = Make<TButton>(owned_[6], this, "Command1");
  Command1->SetBounds((ClientWidth() - 90) / 2, 290, 90, 26);
  Command1->SetCaption(t.OkButton);
  Command1->OnClick = [this](TButton&) { Hide(); };

  // MenuClick switches on the position in this list, so inserting or reordering captions also
  // moves the actions. Position 3 has no action.
  for (const std::string& caption : t.MenuItems) {
    TMenuItem& item = mnuSystemtray.Add(caption);
    item.OnClick = [this](TMenuItem& chosen) { MenuClick(chosen.Index()); };
  }
  OnMouseMove = [this](TForm&, int x, int y) { FormMouseMove(x, y); };
}

TForm1::~TForm1() {
  // Children first, while the window they are on still exists.
  for (auto& control : owned_) control.reset();
}

TNotifyIconData TForm1::TrayRecord() const {
  TNotifyIconData record;
  record.Size = NotifyIconDataSize;
  record.Window = WindowHandle();
  record.Id = TrayIconId;
  record.Flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  record.CallbackMessage = WM_MOUSEMOVE;
  record.Icon = IconHandle(Icon());
  record.Tip = Caption();  // the NUL follows in the record
  return record;
}

// The temporary bytes live until the end of the full expression, so the pointer stays valid
// throughout the call.
void TForm1::AddTrayIcon() { Shell_NotifyIconA(NIM_ADD, NotifyIconBytes(TrayRecord()).data()); }

// Window and id identify the icon to remove, so both must match what TrayRecord gave when it was
// added.
void TForm1::QueryUnload() {
  TNotifyIconData record;
  record.Window = WindowHandle();
  record.Id = TrayIconId;
  Shell_NotifyIconA(NIM_DELETE, NotifyIconBytes(record).data());
}

void TForm1::Unload() {
  QueryUnload();
  Hide();
  Application().Terminate();
}

std::string TForm1::AutostartPath() {
  std::string folder = platform::files::ProgramDir();
  // Adds a separator only where one is missing, and the empty test keeps back() off an empty
  // string.
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder + "haltbox.exe";
}

// At 15 twips a pixel, a right button release (517) arrives as x = 7755 and divides back to 517.
void TForm1::FormMouseMove(int x, int /*y*/) {
  // The tray's message, carried as the horizontal position in twips.
  const int message = x / Twips;
  // Drops a move that arrives while an earlier one is still being handled, for instance while the
  // menu is open. TDone clears the flag on every way out, exceptions included.
  if (busy_) return;
  busy_ = true;
  struct TDone {
    bool& Busy;
    ~TDone() { Busy = false; }
  } done{busy_};
  switch (message) {
    case WM_LBUTTONDBLCLK:
      Show();
      break;
    case WM_RBUTTONUP:
      // A tray menu closes on a click elsewhere only if its owner window is in the foreground, so
      // this comes before Popup.
      SetForeground();
      mnuSystemtray.Popup();
      break;
    default:
      break;
  }
}

void TForm1::MenuClick(int index) {
  TMenuItem& item = mnuSystemtrayunter(index);
  switch (index) {
    case 0:
      // The check mark follows this action, whatever the registry did.
      if (item.Checked()) {
        RegDeleteValueName(HKEY_LOCAL_MACHINE, RunKey, RunValueName);
        item.SetChecked(false);
      } else {
        RegWriteString(HKEY_LOCAL_MACHINE, RunKey, RunValueName, AutostartPath());
        item.SetChecked(true);
      }
      break;
    case 1:
      Show();
      break;
    case 2:
      Unload();
      break;
    case 4:
      platform::shell::ShellExecute("open", "command.com", "");
      break;
    // This and the next three cases request the end of the session first, then unload, so the icon
    // goes and the program ends too.
    case 5:
      platform::ExitWindowsEx(platform::EWX_REBOOT, 0);
      Unload();
      break;
    case 6:
      platform::ExitWindowsEx(platform::EWX_LOGOFF, 0);
      Unload();
      break;
    case 7:
      platform::ExitWindowsEx(platform::EWX_FORCE, 0);
      Unload();
      break;
    case 8:
      platform::ExitWindowsEx(platform::EWX_SHUTDOWN, 0);
      Unload();
      break;
    default:
      break;
  }
}
