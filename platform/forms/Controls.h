// The control model of the form toolkit: forms and the controls on them, with
// the properties the windows use. Logic writes to it from any thread; a
// renderer shows it, learning of changes through TakeChangedControls.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace platform::forms {

// 0xRRGGBB, or one of the system colours below, which the renderer resolves.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x800000;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x000080;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0xFF0000;
constexpr TColor clBlue = 0x0000FF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clSystemColor = 0x80000000;
constexpr TColor clBtnFace = clSystemColor | 1;
constexpr TColor clMenu = clSystemColor | 2;
constexpr TColor clWindow = clSystemColor | 3;
constexpr TColor clWindowText = clSystemColor | 4;
// The plain colour a system colour stands for when a renderer has no theme.
TColor ResolveColor(TColor color);

struct TFont {
  std::string Name = "Sans Serif";
  int Size = 11;  // height in pixels
  TColor Color = clWindowText;
  bool Bold = false;
  bool Italic = false;
  bool operator==(const TFont&) const = default;
};

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const TRect&) const = default;
};

enum TControlKind {
  ckForm, ckPanel, ckLabel, ckButton, ckEdit, ckMemo, ckRadioButton, ckImage, ckBevel,
  ckFrame, ckCheckBox, ckTrayIcon,
};
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// What changed on a control since a renderer last looked (a bit set).
enum TChange : uint32_t {
  chCaption = 1u << 0,   // caption, or an edit's text
  chBounds = 1u << 1,
  chFont = 1u << 2,
  chColor = 1u << 3,
  chEnabled = 1u << 4,
  chVisible = 1u << 5,
  chChecked = 1u << 6,
  chHint = 1u << 7,
  chLines = 1u << 8,     // memo lines appended or cleared
  chStyle = 1u << 9,     // any other look: border, read-only, picture, bevel shape ...
  chChildren = 1u << 10, // a child came, went or moved to another parent
};

class TForm;
class TControl;

struct TChangedControl {
  TControl* Control;
  uint32_t Changes;  // TChange bits
};
// The window thread's renderer takes the controls changed since its last
// call, each once, and shows them. Changes made meanwhile come next time.
std::vector<TChangedControl> TakeChangedControls();

class TControl {
 public:
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl();

  TControlKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }

  // The tree is built and changed on the window's thread only.
  TControl* Parent() const { return parent_.load(); }
  void SetParent(TControl* parent);
  std::vector<TControl*> Children() const;  // in creation order
  TForm* ParentForm();                      // the form this control is on (itself for a form)

  std::string Caption() const;
  void SetCaption(std::string_view caption);
  std::string Hint() const;
  void SetHint(std::string_view hint);
  bool ShowHint() const;
  void SetShowHint(bool show);

  // Position relative to the parent's client area; for a form, the outer
  // window on the screen.
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  TRect Bounds() const;
  void SetBounds(int left, int top, int width, int height);
  void SetLeft(int left);
  void SetTop(int top);
  void SetWidth(int width);
  void SetHeight(int height);
  virtual int ClientWidth() const { return Width(); }
  virtual int ClientHeight() const { return Height(); }

  // A control without a font of its own shows its parent's.
  TFont Font() const;
  void SetFont(const TFont& font);
  bool ParentFont() const;
  void SetParentFont(bool inherit);  // true drops the control's own font
  // Background; without its own, a control takes its parent's (edits and
  // memos take the window colour).
  TColor Color() const;
  void SetColor(TColor color);

  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool Visible() const;
  void SetVisible(bool visible);
  bool TabStop() const;
  void SetTabStop(bool tabStop);
  TAlign Align() const;
  void SetAlign(TAlign align);

  // The changes not yet taken by a renderer (0 = none).
  uint32_t PendingChanges() const { return pending_.load(); }

 protected:
  TControl(TControl* parent, TControlKind kind, std::string name);

  // Runs change() under the control's lock; when it reports a change, the
  // control is marked changed with the given bits.
  template <class F>
  bool Update(uint32_t what, F change) {
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changed = change();
    }
    if (changed) MarkChanged(what);
    return changed;
  }
  template <class F>
  auto Read(F get) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return get();
  }
  void MarkChanged(uint32_t what);

  virtual void VisibilityChanged(bool /*visible*/) {}
  virtual void Resized() {}
  // Lays out the children with an alignment in the client area.
  void Realign();

  mutable std::mutex mutex_;

 private:
  friend std::vector<TChangedControl> TakeChangedControls();
  // Marks the descendants that show this control's font or colour.
  void MarkInheritorsChanged(uint32_t what);

  const TControlKind kind_;
  const std::string name_;
  std::atomic<TControl*> parent_{nullptr};
  std::vector<TControl*> children_;  // under the tree lock
  std::atomic<uint32_t> pending_{0};
  std::atomic<bool> realigning_{false};

  std::string caption_;
  std::string hint_;
  bool showHint_ = false;
  TRect bounds_;
  std::optional<TFont> font_;
  std::optional<TColor> color_;
  bool enabled_ = true;
  bool visible_ = true;
  bool tabStop_ = true;
  TAlign align_ = alNone;
};

// "&Run": the accelerator letter, upper case ('R'), 0 when there is none;
// "&&" is a literal "&".
char AcceleratorOf(std::string_view caption);
// The caption as shown: "&Run" gives "Run", "A && B" gives "A & B".
std::string StripAccelerator(std::string_view caption);

// ---- Forms -----------------------------------------------------------------
enum TBorderStyle { bsSizeable, bsSingle, bsDialog, bsNone };
enum TBorderIcon : uint32_t { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };
enum TPosition { poDesigned, poScreenCenter };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };

class TForm : public TControl {
 public:
  // The frame of a top-level window: outer size less client size.
  static constexpr int FrameWidth = 8;
  static constexpr int FrameHeight = 39;

  // Created hidden.
  explicit TForm(std::string name);
  ~TForm() override;

  int ClientWidth() const override;
  int ClientHeight() const override;
  void SetClientSize(int width, int height);

  // Sizes the user cannot drag the window below (0 = no limit).
  int MinWidth() const;
  int MinHeight() const;
  void SetMinSize(int width, int height);

  TBorderStyle BorderStyle() const;
  void SetBorderStyle(TBorderStyle style);
  uint32_t BorderIcons() const;  // TBorderIcon bits
  void SetBorderIcons(uint32_t icons);
  bool StayOnTop() const;
  void SetStayOnTop(bool onTop);
  TPosition Position() const;
  void SetPosition(TPosition position);  // poScreenCenter centres the form each time it is shown
  TWindowState WindowState() const;
  void SetWindowState(TWindowState state);
  std::string Icon() const;  // a picture name the renderer knows
  void SetIcon(std::string_view icon);
  // False keeps the window out of the task bar (a tool window).
  bool ShowInTaskBar() const;
  void SetShowInTaskBar(bool show);
  // The control that has the focus when the window is shown.
  TControl* ActiveControl() const;
  void SetActiveControl(TControl* control);

  // The window's number, as records of the system carry it (32 bits).
  uint32_t WindowHandle() const { return windowHandle_; }
  // Brings the window to the foreground when it is shown.
  void SetForeground();

  // Mouse positions of the form's own events are in twips, as the system
  // reports them to the window's code: 15 twips to a pixel.
  static constexpr int TwipsPerPixel = 15;
  void MouseMove(int x, int y) {
    if (OnMouseMove) OnMouseMove(*this, x, y);
  }

  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // The close box: hides the form and runs OnClose; closing the main form
  // ends the application's message loop.
  void Close();

  // "When the window first becomes active": armed when the form is first
  // shown, run by the first pass of the message loop after that.
  bool FirstActivationPending() const { return firstActivationPending_.load(); }
  void RunFirstActivation();

  // Handlers are set on the window's thread before the form is shown.
  std::function<void(TForm&)> OnResize;         // after a change of the outer size
  std::function<void(TForm&)> OnClose;
  std::function<void(TForm&)> OnFirstActivate;
  // A close request from the system (see CloseRequest.h).
  std::function<void(TForm&)> OnCloseRequest;
  std::function<void(TForm&, int x, int y)> OnMouseMove;

 protected:
  void VisibilityChanged(bool visible) override;
  void Resized() override;

 private:
  int minWidth_ = 0, minHeight_ = 0;
  TBorderStyle borderStyle_ = bsSizeable;
  uint32_t borderIcons_ = biSystemMenu | biMinimize | biMaximize;
  bool stayOnTop_ = false;
  TPosition position_ = poDesigned;
  TWindowState windowState_ = wsNormal;
  std::string icon_;
  bool showInTaskBar_ = true;
  TControl* activeControl_ = nullptr;
  const uint32_t windowHandle_;
  bool everShown_ = false;
  std::atomic<bool> firstActivationPending_{false};
};

// Every form that exists, in creation order (window thread).
std::vector<TForm*> Forms();
// One pass of the message loop: runs the first activation of every form
// that has been shown since the last pass.
void RunPendingFirstActivations();

// ---- Controls ----------------------------------------------------------------
class TPanel : public TControl {
 public:
  TPanel(TControl* parent, std::string name) : TControl(parent, ckPanel, std::move(name)) {}
};

class TLabel : public TControl {
 public:
  TLabel(TControl* parent, std::string name) : TControl(parent, ckLabel, std::move(name)) {
    SetTabStop(false);
  }
  // A long caption breaks into lines at blanks within the label's width.
  bool WordWrap() const;
  void SetWordWrap(bool wrap);

 private:
  bool wordWrap_ = false;
};

class TButton : public TControl {
 public:
  TButton(TControl* parent, std::string name) : TControl(parent, ckButton, std::move(name)) {}
  // Runs OnClick on the calling thread; a renderer calls it for an enabled
  // button only, logic may call it directly.
  void Click();
  std::function<void(TButton&)> OnClick;
};

// A one-line text field.
class TEdit : public TControl {
 public:
  TEdit(TControl* parent, std::string name) : TControl(parent, ckEdit, std::move(name)) {}
  std::string Text() const { return Caption(); }
  void SetText(std::string_view text) { SetCaption(text); }
  bool ReadOnly() const;
  void SetReadOnly(bool readOnly);

 private:
  bool readOnly_ = false;
};

class TRadioButton : public TControl {
 public:
  TRadioButton(TControl* parent, std::string name) : TControl(parent, ckRadioButton, std::move(name)) {}
  bool Checked() const;
  // Checking one radio button unchecks the others of the same parent.
  void SetChecked(bool checked);

 private:
  bool checked_ = false;
};

class TImage : public TControl {
 public:
  TImage(TControl* parent, std::string name) : TControl(parent, ckImage, std::move(name)) {
    SetTabStop(false);
  }
  std::string Picture() const;  // a picture name the renderer knows; empty = none
  void SetPicture(std::string_view picture);

 private:
  std::string picture_;
};

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine };

class TBevel : public TControl {
 public:
  TBevel(TControl* parent, std::string name) : TControl(parent, ckBevel, std::move(name)) {
    SetTabStop(false);
  }
  TBevelShape Shape() const;
  void SetShape(TBevelShape shape);

 private:
  TBevelShape shape_ = bsBox;
};

// A frame: a box with its caption in the border, holding other controls.
class TFrame : public TControl {
 public:
  TFrame(TControl* parent, std::string name) : TControl(parent, ckFrame, std::move(name)) { SetTabStop(false); }
};

// The option buttons of a group are radio buttons: checking one unchecks
// the others of the same parent.
using TOptionButton = TRadioButton;
// A text box is the one-line text field; the user's typing goes to Text.
using TTextBox = TEdit;

class TCheckBox : public TControl {
 public:
  TCheckBox(TControl* parent, std::string name) : TControl(parent, ckCheckBox, std::move(name)) {}
  bool Checked() const;
  void SetChecked(bool checked);
  // The user's click: toggles, then runs OnClick.
  void Click();
  std::function<void(TCheckBox&)> OnClick;

 private:
  bool checked_ = false;
};

// ---- Pop-up menus ----------------------------------------------------------
class TMenuItem {
 public:
  TMenuItem(std::string caption, int index) : caption_(std::move(caption)), index_(index) {}
  // "-" is a separator line.
  std::string Caption() const;
  void SetCaption(std::string_view caption);
  bool IsSeparator() const { return Caption() == "-"; }
  bool Checked() const;
  void SetChecked(bool checked);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool Visible() const;
  void SetVisible(bool visible);
  int Index() const { return index_; }
  void Click() {
    if (OnClick) OnClick(*this);
  }
  std::function<void(TMenuItem&)> OnClick;

 private:
  mutable std::mutex mutex_;
  std::string caption_;
  const int index_;
  bool checked_ = false;
  bool enabled_ = true;
  bool visible_ = true;
};

// A menu that is never shown as a bar, only popped up at the mouse.
class TPopupMenu {
 public:
  TPopupMenu(std::string name, std::string caption) : name_(std::move(name)), caption_(std::move(caption)) {}
  const std::string& Name() const { return name_; }
  const std::string& Caption() const { return caption_; }
  // Items are added on the window's thread before the menu is used.
  TMenuItem& Add(std::string caption);
  std::size_t Count() const { return items_.size(); }
  TMenuItem& Item(std::size_t index) { return *items_[index]; }
  const TMenuItem& Item(std::size_t index) const { return *items_[index]; }
  // Window thread: shows the menu at the mouse and waits for the choice;
  // the chosen item's OnClick runs. A renderer without a screen shows none.
  void Popup();

 private:
  std::string name_;
  std::string caption_;
  std::vector<std::unique_ptr<TMenuItem>> items_;
};

// ---- The application object -------------------------------------------------
class TApplication {
 public:
  // Defaults to the executable's name.
  std::string Title() const;
  void SetTitle(std::string_view title);

  TForm* MainForm() const { return mainForm_.load(); }
  void SetMainForm(TForm* form) { mainForm_ = form; }

  // Asks the message loop to end; the loop checks Terminated on each pass.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // The pump plugs in how to wake the window thread so it sees Terminate.
  void SetWakeHandler(std::function<void()> wake);

  // The standard error dialog: the application's title over the message.
  void ShowException(std::string_view message);
  void ShowException(const std::exception& error) { ShowException(error.what()); }

 private:
  mutable std::mutex mutex_;
  std::string title_;
  bool titleSet_ = false;
  std::atomic<TForm*> mainForm_{nullptr};
  std::atomic<bool> terminated_{false};
  std::function<void()> wake_;
};

TApplication& Application();

}  // namespace platform::forms
