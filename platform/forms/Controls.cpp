/*
 * Holds the state behind forms, controls, menus and the application object, and tells the renderer
 * what to redraw. A control's setter changes its field under that control's own lock; only a real
 * change sets bits in pending_ and queues the control. The first control queued on an empty list
 * notifies the renderer, which later drains the list through TakeChangedControls. Parent links and
 * the list of forms have one shared tree lock, the change queue another. Layout, inherited looks
 * and event handlers run after these locks are released, because they call back into the same
 * getters and setters.
 */
#include "platform/forms/Controls.h"

#include <errno.h>

#include <algorithm>

#include "platform/forms/Renderer.h"
#include "platform/runtime/Ascii.h"

namespace platform::forms {

namespace {

// The tree (parents, children, the list of forms) changes on the window
// thread only, but worker threads walk it to find inherited fonts.
std::mutex& TreeMutex() {
  // Built on first use, so it is ready even for a control constructed during the static
  // initialisation of another source file.
  static std::mutex mutex;
  return mutex;
}
std::vector<TForm*>& FormList() {
  static std::vector<TForm*> forms;
  return forms;
}

std::mutex& ChangedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<TControl*>& ChangedList() {
  static std::vector<TControl*> changed;
  return changed;
}

// Reports whether the value really changed. Update passes this on, so writing an equal value
// queues nothing and triggers no layout. Call it with the lock that guards the field held.
template <class T>
bool Assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

TColor ResolveColor(TColor color) {
  switch (color) {
    case clBtnFace:
    case clMenu:
      return clSilver;
    case clWindow:
      return clWhite;
    case clWindowText:
      return clBlack;
    default:
      // Plain colours pass through; the mask drops the top byte, where the system colour flag
      // sits.
      return color & 0xFFFFFF;
  }
}

// ---- TControl ----------------------------------------------------------------

TControl::TControl(TControl* parent, TControlKind kind, std::string name)
    : kind_(kind), name_(std::move(name)) {
  if (!parent) return;
  {
    std::lock_guard<std::mutex> lock(TreeMutex());
    parent_ = parent;
    parent->children_.push_back(this);
  }
  // Done after the tree lock is released, since marking may call into the renderer.
  parent->MarkChanged(chChildren);
}

// Children are detached, not deleted: whoever owns them still has to destroy them. The renderer is
// told first, while the control is still linked into the tree.
TControl::~TControl() {
  Renderer().ControlDestroyed(*this);
  TControl* parent;
  {
    std::lock_guard<std::mutex> lock(TreeMutex());
    for (TControl* child : children_) child->parent_ = nullptr;
    parent = parent_.load();
    if (parent) std::erase(parent->children_, this);
  }
  {
    std::lock_guard<std::mutex> lock(ChangedMutex());
    // Without this the next TakeChangedControls would follow a pointer to a destroyed control.
    std::erase(ChangedList(), this);
  }
  if (parent) parent->MarkChanged(chChildren);
}

// Moves the control to the end of the new parent's children, which also makes it last among
// siblings of the same alignment. A null parent just detaches it. Nothing happens when the parent
// is unchanged or when the move would form a cycle.
void TControl::SetParent(TControl* parent) {
  TControl* old;
  {
    std::lock_guard<std::mutex> lock(TreeMutex());
    old = parent_.load();
    if (old == parent) return;
    // Walks from the new parent to the root. A cycle would make Font, Color and ParentForm climb
    // for ever.
    for (TControl* up = parent; up; up = up->parent_.load())
      if (up == this) return;  // a control cannot hold its own ancestor
    if (old) std::erase(old->children_, this);
    parent_ = parent;
    if (parent) parent->children_.push_back(this);
  }
  if (old) {
    old->MarkChanged(chChildren);
    old->Realign();
  }
  if (parent) {
    parent->MarkChanged(chChildren);
    parent->Realign();
  }
  // Under another parent the inherited font and colour may differ, so this control and the
  // descendants that inherit from it have to be shown again.
  MarkChanged(chFont | chColor);
  MarkInheritorsChanged(chFont | chColor);
}

std::vector<TControl*> TControl::Children() const {
  std::lock_guard<std::mutex> lock(TreeMutex());
  return children_;
}

TForm* TControl::ParentForm() {
  for (TControl* c = this; c; c = c->Parent())
    if (c->Kind() == ckForm) return static_cast<TForm*>(c);
  return nullptr;
}

void TControl::MarkChanged(uint32_t what) {
  // The bits double as the queued flag: only the step from zero to nonzero adds the control to the
  // list. A caption change followed by a bounds change gives one entry carrying both bits.
  if (pending_.fetch_or(what) != 0) return;  // already queued
  bool first;
  {
    std::lock_guard<std::mutex> lock(ChangedMutex());
    auto& list = ChangedList();
    first = list.empty();
    list.push_back(this);
  }
  // One notice covers the whole batch: later controls join a list that is no longer empty. It is
  // sent after the list's lock is released, so the renderer may take the changes from within the
  // call.
  if (first) Renderer().ControlsChanged();
}

// Takes the list first, then clears each control's bits. A change that lands in between finds the
// bits nonzero, is not queued again and goes out with this batch; one that lands after the
// exchange queues the control anew.
std::vector<TChangedControl> TakeChangedControls() {
  std::vector<TControl*> taken;
  {
    std::lock_guard<std::mutex> lock(ChangedMutex());
    taken.swap(ChangedList());
  }
  std::vector<TChangedControl> result;
  result.reserve(taken.size());
  for (TControl* control : taken) {
    // A control marked again while it was being taken may be listed twice;
    // its second entry then carries nothing.
    if (uint32_t changes = control->pending_.exchange(0)) result.push_back({control, changes});
  }
  return result;
}

// Goes down only as far as something is inherited, passing on just those bits. Given font and
// colour, a child with its own font but no colour is marked for colour alone, and its children are
// then asked about colour alone. Edits and memos stop the colour because Color gives them clWindow
// instead of the parent's.
void TControl::MarkInheritorsChanged(uint32_t what) {
  for (TControl* child : Children()) {
    uint32_t inherited = 0;
    {
      std::lock_guard<std::mutex> lock(child->mutex_);
      if ((what & chFont) && !child->font_) inherited |= chFont;
      if ((what & chColor) && !child->color_ && child->kind_ != ckEdit && child->kind_ != ckMemo)
        inherited |= chColor;
    }
    if (inherited) {
      child->MarkChanged(inherited);
      child->MarkInheritorsChanged(inherited);
    }
  }
}

std::string TControl::Caption() const {
  return Read([&] { return caption_; });
}
void TControl::SetCaption(std::string_view caption) {
  Update(chCaption, [&] { return Assign(caption_, std::string(caption)); });
}
std::string TControl::Hint() const {
  return Read([&] { return hint_; });
}
void TControl::SetHint(std::string_view hint) {
  Update(chHint, [&] { return Assign(hint_, std::string(hint)); });
}
bool TControl::ShowHint() const {
  return Read([&] { return showHint_; });
}
void TControl::SetShowHint(bool show) {
  Update(chHint, [&] { return Assign(showHint_, show); });
}

int TControl::Left() const {
  return Read([&] { return bounds_.Left; });
}
int TControl::Top() const {
  return Read([&] { return bounds_.Top; });
}
int TControl::Width() const {
  return Read([&] { return bounds_.Width; });
}
int TControl::Height() const {
  return Read([&] { return bounds_.Height; });
}
TRect TControl::Bounds() const {
  return Read([&] { return bounds_; });
}

// Negative sizes become 0. A pure move leaves the children alone, as their positions are relative
// to this control; a new size lays them out again. Resized comes last and with no lock held, so a
// handler may use the getters and setters freely.
void TControl::SetBounds(int left, int top, int width, int height) {
  const TRect wanted{left, top, std::max(0, width), std::max(0, height)};
  bool resized = false;
  const bool changed = Update(chBounds, [&] {
    resized = wanted.Width != bounds_.Width || wanted.Height != bounds_.Height;
    return Assign(bounds_, wanted);
  });
  if (!changed) return;
  if (resized) Realign();
  // An aligned control placed by hand goes back where its alignment puts it.
  if (Align() != alNone)
    if (TControl* parent = Parent()) parent->Realign();
  if (resized) Resized();
}
void TControl::SetLeft(int left) {
  const TRect b = Bounds();
  SetBounds(left, b.Top, b.Width, b.Height);
}
void TControl::SetTop(int top) {
  const TRect b = Bounds();
  SetBounds(b.Left, top, b.Width, b.Height);
}
void TControl::SetWidth(int width) {
  const TRect b = Bounds();
  SetBounds(b.Left, b.Top, width, b.Height);
}
void TControl::SetHeight(int height) {
  const TRect b = Bounds();
  SetBounds(b.Left, b.Top, b.Width, height);
}

// Climbs to the nearest control with a font of its own; a root without one gives the default
// TFont. The lock is released before the parent is asked, so no two control locks are held at
// once.
TFont TControl::Font() const {
  TControl* parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (font_) return *font_;
    parent = parent_.load();
  }
  return parent ? parent->Font() : TFont{};
}
void TControl::SetFont(const TFont& font) {
  if (Update(chFont, [&] { return Assign(font_, std::optional<TFont>(font)); }))
    MarkInheritorsChanged(chFont);
}
bool TControl::ParentFont() const {
  return Read([&] { return !font_.has_value(); });
}
void TControl::SetParentFont(bool inherit) {
  if (!inherit) {
    // Keep what is shown now as the control's own font.
    const TFont shown = Font();
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have set a font since the lookup; that one wins. Nothing is marked
    // changed, because the font shown stays the same.
    if (!font_) font_ = shown;
    return;
  }
  if (Update(chFont, [&] { return Assign(font_, std::optional<TFont>()); }))
    MarkInheritorsChanged(chFont);
}

// The order decides: own colour, then the window colour for edits and memos, then the parent's,
// and clBtnFace at the root. The result may be a system colour, which ResolveColor turns into a
// plain one.
TColor TControl::Color() const {
  TControl* parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (color_) return *color_;
    if (kind_ == ckEdit || kind_ == ckMemo) return clWindow;
    parent = parent_.load();
  }
  return parent ? parent->Color() : clBtnFace;
}
void TControl::SetColor(TColor color) {
  if (Update(chColor, [&] { return Assign(color_, std::optional<TColor>(color)); }))
    MarkInheritorsChanged(chColor);
}

bool TControl::Enabled() const {
  return Read([&] { return enabled_; });
}
void TControl::SetEnabled(bool enabled) {
  Update(chEnabled, [&] { return Assign(enabled_, enabled); });
}
bool TControl::Visible() const {
  return Read([&] { return visible_; });
}
void TControl::SetVisible(bool visible) {
  // Showing what is already shown stops here, so a second Show neither centres a form again nor
  // arms its first activation.
  if (!Update(chVisible, [&] { return Assign(visible_, visible); })) return;
  // Realign skips hidden children, so the siblings take over the space of an aligned control that
  // goes, and give it back when it returns.
  if (Align() != alNone)
    if (TControl* parent = Parent()) parent->Realign();
  VisibilityChanged(visible);
}
bool TControl::TabStop() const {
  return Read([&] { return tabStop_; });
}
void TControl::SetTabStop(bool tabStop) {
  Update(chStyle, [&] { return Assign(tabStop_, tabStop); });
}
TAlign TControl::Align() const {
  return Read([&] { return align_; });
}
void TControl::SetAlign(TAlign align) {
  if (!Update(chStyle, [&] { return Assign(align_, align); })) return;
  // Needed for alNone too: the control keeps its current bounds, but its siblings may now use the
  // room it had reserved.
  if (TControl* parent = Parent()) parent->Realign();
}

// Cuts strips off the client area, pass by pass, and gives the rest to alClient. In a 200 by 100
// area, an alTop child 20 high gets the full width, an alLeft child 50 wide then gets height 80,
// and an alClient child ends at (50, 20) with 150 by 80. Within one pass, children go in list
// order, the first one outermost.
void TControl::Realign() {
  // Placing an aligned child asks its parent to realign: that is this call.
  if (realigning_.exchange(true)) return;
  // A copy, so the tree lock is not held while SetBounds runs layout and handlers.
  const std::vector<TControl*> children = Children();
  int left = 0, top = 0, right = ClientWidth(), bottom = ClientHeight();
  for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
    for (TControl* child : children) {
      if (child->Align() != pass || !child->Visible()) continue;
      const TRect b = child->Bounds();
      // Strips may use up more than the area has; what is left then counts as 0, never as
      // negative.
      const int width = std::max(0, right - left), height = std::max(0, bottom - top);
      switch (pass) {
        case alTop:
          child->SetBounds(left, top, width, b.Height);
          top += b.Height;
          break;
        case alBottom:
          child->SetBounds(left, bottom - b.Height, width, b.Height);
          bottom -= b.Height;
          break;
        case alLeft:
          child->SetBounds(left, top, b.Width, height);
          left += b.Width;
          break;
        case alRight:
          child->SetBounds(right - b.Width, top, b.Width, height);
          right -= b.Width;
          break;
        default:
          // alClient takes nothing off the remaining area, so several such children get the same
          // rectangle.
          child->SetBounds(left, top, width, height);
          break;
      }
    }
  }
  realigning_ = false;
}

// Finds the first single "&" and returns the character after it: "Save && &Quit" gives 'Q'.
// Comparing i + 1 with the size copes with an empty caption and ignores a "&" at the very end.
char AcceleratorOf(std::string_view caption) {
  for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return platform::AsciiUpper(caption[i + 1]);
  }
  return 0;
}

// Reads pairs from the left, as AcceleratorOf does, so both agree on which "&" is the marker:
// "&&&Run" gives "&Run". A lone "&" at the end is dropped.
std::string StripAccelerator(std::string_view caption) {
  std::string shown;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] != '&') {
      shown += caption[i];
    } else if (i + 1 < caption.size() && caption[i + 1] == '&') {
      shown += '&';
      ++i;
    }
  }
  return shown;
}

// ---- TForm -------------------------------------------------------------------

namespace {
// Gives 0x100, 0x104, 0x108 and so on, so a handle is never 0 at the start and forms get distinct
// numbers.
std::atomic<uint32_t> nextWindowHandle{0x100};
}  // namespace

TForm::TForm(std::string name) : TControl(nullptr, ckForm, std::move(name)), windowHandle_(nextWindowHandle.fetch_add(4)) {
  // Fields start out visible, so this is a real change and gets queued for the renderer.
  SetVisible(false);  // Show puts a form on the screen
  std::lock_guard<std::mutex> lock(TreeMutex());
  FormList().push_back(this);
}

TForm::~TForm() {
  {
    std::lock_guard<std::mutex> lock(TreeMutex());
    std::erase(FormList(), this);
  }
  // Leaves no dangling main form behind; a close request from the system that finds none
  // terminates the application instead.
  if (Application().MainForm() == this) Application().SetMainForm(nullptr);
}

// A form smaller than its frame has an empty client area: 100 by 30 outside gives 92 by 0.
int TForm::ClientWidth() const { return std::max(0, Width() - FrameWidth); }
int TForm::ClientHeight() const { return std::max(0, Height() - FrameHeight); }
void TForm::SetClientSize(int width, int height) {
  const TRect b = Bounds();
  SetBounds(b.Left, b.Top, width + FrameWidth, height + FrameHeight);
}

int TForm::MinWidth() const {
  return Read([&] { return minWidth_; });
}
int TForm::MinHeight() const {
  return Read([&] { return minHeight_; });
}
// Only records the limits. The current size stays as it is, and SetBounds does not consult them.
void TForm::SetMinSize(int width, int height) {
  Update(chStyle, [&] {
    // Both are assigned: no short circuit.
    const bool widthChanged = Assign(minWidth_, width);
    const bool heightChanged = Assign(minHeight_, height);
    return widthChanged || heightChanged;
  });
}
TBorderStyle TForm::BorderStyle() const {
  return Read([&] { return borderStyle_; });
}
void TForm::SetBorderStyle(TBorderStyle style) {
  Update(chStyle, [&] { return Assign(borderStyle_, style); });
}
uint32_t TForm::BorderIcons() const {
  return Read([&] { return borderIcons_; });
}
void TForm::SetBorderIcons(uint32_t icons) {
  Update(chStyle, [&] { return Assign(borderIcons_, icons); });
}
bool TForm::StayOnTop() const {
  return Read([&] { return stayOnTop_; });
}
void TForm::SetStayOnTop(bool onTop) {
  Update(chStyle, [&] { return Assign(stayOnTop_, onTop); });
}
TPosition TForm::Position() const {
  return Read([&] { return position_; });
}
void TForm::SetPosition(TPosition position) {
  Update(chStyle, [&] { return Assign(position_, position); });
}
TWindowState TForm::WindowState() const {
  return Read([&] { return windowState_; });
}
void TForm::SetWindowState(TWindowState state) {
  Update(chStyle, [&] { return Assign(windowState_, state); });
}
std::string TForm::Icon() const {
  return Read([&] { return icon_; });
}
void TForm::SetIcon(std::string_view icon) {
  Update(chStyle, [&] { return Assign(icon_, std::string(icon)); });
}

bool TForm::ShowInTaskBar() const {
  return Read([&] { return showInTaskBar_; });
}
void TForm::SetShowInTaskBar(bool show) {
  Update(chStyle, [&] { return Assign(showInTaskBar_, show); });
}
TControl* TForm::ActiveControl() const {
  return Read([&] { return activeControl_; });
}
void TForm::SetActiveControl(TControl* control) {
  // The form does not own this control; the pointer has to be replaced before the control is
  // destroyed.
  Update(chStyle, [&] { return Assign(activeControl_, control); });
}
void TForm::SetForeground() { Renderer().ForegroundRequested(*this); }

void TForm::VisibilityChanged(bool visible) {
  if (!visible) return;
  bool first;
  {
    // everShown_ is never reset, so a form gets one first activation however often it is hidden
    // and shown.
    std::lock_guard<std::mutex> lock(mutex_);
    first = !everShown_;
    everShown_ = true;
  }
  // Only armed here: the handler runs from the message loop, not inside the call to Show.
  if (first) firstActivationPending_ = true;
  // On a 1024 by 768 screen, a form of 1200 by 600 goes to left 0 and top 84.
  if (Position() == poScreenCenter) {
    const TSize screen = ScreenSize();
    const TRect b = Bounds();
    // A window larger than the screen keeps its caption on it.
    SetBounds(std::max(0, (screen.Width - b.Width) / 2), std::max(0, (screen.Height - b.Height) / 2),
              b.Width, b.Height);
  }
}

void TForm::Resized() {
  if (OnResize) OnResize(*this);
}

void TForm::Close() {
  Hide();
  if (OnClose) OnClose(*this);
  // Looked up after OnClose, so a handler that names another main form keeps the message loop
  // running.
  if (Application().MainForm() == this) Application().Terminate();
}

void TForm::RunFirstActivation() {
  // The flag is cleared before the handler runs, so a handler that itself runs a pass of the
  // message loop is not entered twice.
  if (firstActivationPending_.exchange(false) && OnFirstActivate) OnFirstActivate(*this);
}

std::vector<TForm*> Forms() {
  std::lock_guard<std::mutex> lock(TreeMutex());
  return FormList();
}

void RunPendingFirstActivations() {
  // Works on a copy of the list: a form created by one of the handlers waits for the next pass.
  for (TForm* form : Forms())
    if (form->FirstActivationPending()) form->RunFirstActivation();
}

// ---- Controls ----------------------------------------------------------------

void TButton::Click() {
  if (OnClick) OnClick(*this);
}

bool TLabel::WordWrap() const {
  return Read([&] { return wordWrap_; });
}
void TLabel::SetWordWrap(bool wrap) {
  Update(chStyle, [&] { return Assign(wordWrap_, wrap); });
}

bool TEdit::ReadOnly() const {
  return Read([&] { return readOnly_; });
}
void TEdit::SetReadOnly(bool readOnly) {
  Update(chStyle, [&] { return Assign(readOnly_, readOnly); });
}

bool TRadioButton::Checked() const {
  return Read([&] { return checked_; });
}
void TRadioButton::SetChecked(bool checked) {
  // Unchecking ends here, which also ends the recursion from the loop below. It picks no
  // replacement, so a group may have no button checked.
  if (!Update(chChecked, [&] { return Assign(checked_, checked); }) || !checked) return;
  TControl* parent = Parent();
  if (!parent) return;
  // Only direct children of the same parent form a group; buttons inside a nested panel are
  // independent of these.
  for (TControl* sibling : parent->Children())
    if (sibling != this && sibling->Kind() == ckRadioButton)
      static_cast<TRadioButton*>(sibling)->SetChecked(false);
}

std::string TImage::Picture() const {
  return Read([&] { return picture_; });
}
void TImage::SetPicture(std::string_view picture) {
  Update(chStyle, [&] { return Assign(picture_, std::string(picture)); });
}

TBevelShape TBevel::Shape() const {
  return Read([&] { return shape_; });
}
void TBevel::SetShape(TBevelShape shape) {
  Update(chStyle, [&] { return Assign(shape_, shape); });
}

bool TCheckBox::Checked() const {
  return Read([&] { return checked_; });
}
void TCheckBox::SetChecked(bool checked) {
  Update(chChecked, [&] { return Assign(checked_, checked); });
}
void TCheckBox::Click() {
  // Toggled before the handler runs, so OnClick reads the new state. SetChecked alone does not run
  // OnClick.
  SetChecked(!Checked());
  if (OnClick) OnClick(*this);
}

// Menu items are not controls: their setters only store the value under the item's own lock and
// queue no change for the renderer.
std::string TMenuItem::Caption() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caption_;
}
void TMenuItem::SetCaption(std::string_view caption) {
  std::lock_guard<std::mutex> lock(mutex_);
  caption_ = caption;
}
bool TMenuItem::Checked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checked_;
}
void TMenuItem::SetChecked(bool checked) {
  std::lock_guard<std::mutex> lock(mutex_);
  checked_ = checked;
}
bool TMenuItem::Enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}
void TMenuItem::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
}
bool TMenuItem::Visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}
void TMenuItem::SetVisible(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = visible;
}

TMenuItem& TPopupMenu::Add(std::string caption) {
  // The index is the count before the insertion, so the first item gets 0. Each item has its own
  // allocation, which keeps the returned reference valid as more are added.
  items_.push_back(std::make_unique<TMenuItem>(std::move(caption), static_cast<int>(items_.size())));
  return *items_.back();
}

void TPopupMenu::Popup() {
  const int chosen = Renderer().PopupMenu(*this);
  // A negative number or one past the end counts as no choice.
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= items_.size()) return;
  TMenuItem& item = *items_[static_cast<std::size_t>(chosen)];
  // Checked again here because another thread may have disabled or hidden the item while the menu
  // was open.
  if (item.Enabled() && item.Visible() && !item.IsSeparator()) item.Click();
}

// ---- TApplication --------------------------------------------------------------

std::string TApplication::Title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A separate flag, so a title deliberately set to empty stays empty and does not fall back to
  // the program's name.
  return titleSet_ ? title_ : std::string(program_invocation_short_name);
}
void TApplication::SetTitle(std::string_view title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
  titleSet_ = true;
}

void TApplication::Terminate() {
  // Set before the wake-up, so the woken loop already sees it. Without a wake handler, the loop
  // notices on its next pass.
  terminated_ = true;
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that it runs without the lock: the handler may then call Title or SetWakeHandler
    // without deadlocking.
    wake = wake_;
  }
  if (wake) wake();
}

void TApplication::SetWakeHandler(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

void TApplication::ShowException(std::string_view message) {
  MessageBox(Title(), message, MB_OK | MB_ICONERROR);
}

TApplication& Application() {
  // Never destroyed: forms that outlive main() may still ask for it.
  static TApplication* application = new TApplication;
  return *application;
}

}  // namespace platform::forms
