// What shows the control model: the renderer interface, the active
// renderer, message boxes and the screen size.
#pragma once
#include <string_view>

namespace platform::forms {

class TControl;
class TForm;
class TMemo;
class TPopupMenu;
class TTrayIcon;

struct TSize {
  int Width = 0;
  int Height = 0;
};

// Message box flags and answers: the button set, the icon and which button
// is the default, or-ed together.
enum : unsigned {
  MB_OK = 0,
  MB_OKCANCEL = 1,
  MB_ABORTRETRYIGNORE = 2,
  MB_YESNOCANCEL = 3,
  MB_YESNO = 4,
  MB_RETRYCANCEL = 5,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,
  MB_DEFBUTTON3 = 0x200,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// The button a message box with these flags takes when Enter is pressed.
int DefaultButton(unsigned flags);

// A renderer keeps a view in step with the model. The model calls it from
// whatever thread made the change, so a renderer bound to one thread (Qt)
// must do no more here than queue work for that thread.
class TRenderer {
 public:
  virtual ~TRenderer() = default;

  virtual TSize ScreenSize() const = 0;

  // Some control went from unchanged to changed (see TakeChangedControls):
  // wake the renderer's thread. Any thread.
  virtual void ControlsChanged() {}

  // The control is being destroyed (window thread): forget its view. Only
  // its address, Name and Kind may still be used.
  virtual void ControlDestroyed(const TControl& /*control*/) {}

  // A line was just appended to a memo. Any thread, no lock held; the lines
  // of one memo arrive in order. It must not block: a renderer that writes
  // queues the line for a thread of its own.
  virtual void MemoAppended(const TMemo& /*memo*/, std::string_view /*line*/) {}

  // Shows a message box and returns the button chosen. Any thread; it
  // returns once the box is closed.
  virtual int MessageBox(std::string_view caption, std::string_view text, unsigned flags) = 0;

  // One line for whoever watches a run without windows (headless: on
  // standard error); with windows there is nobody to tell. Any thread.
  virtual void Notice(std::string_view /*line*/) {}

  // Window thread: shows the menu at the mouse and returns the index of the
  // item chosen, -1 for none. Without a screen nothing can be chosen.
  virtual int PopupMenu(const TPopupMenu& /*menu*/) { return -1; }

  // The window is to come to the foreground (window thread).
  virtual void ForegroundRequested(TForm& /*form*/) {}

  // Whether tray icons reach a notification area here; without one they
  // live in the model only.
  virtual bool TrayAvailable() const { return false; }
};

// The active renderer: the headless one until another is set.
TRenderer& Renderer();
// nullptr goes back to the headless renderer. The renderer must outlive
// its use; set it before the windows are built.
void SetRenderer(TRenderer* renderer);

TSize ScreenSize();
int MessageBox(std::string_view caption, std::string_view text, unsigned flags = MB_OK);
void ShowNotice(std::string_view line);

}  // namespace platform::forms
