/*
 * Keeps a set of Qt widgets in step with the control model and carries what the user does in them
 * back to it. Sync takes the changed controls, makes missing widgets through Ensure and Create,
 * and hands the change bits to Apply, which spreads them over the more special appliers. Memo
 * lines go a longer way: FetchLines queues them per memo and InsertLines shows them within a time
 * budget, so Sync can return true with lines left. The map of views is locked because Forget may
 * come from another thread, while widgets are deleted on the Qt thread. Removed widgets wait in a
 * list while model code runs.
 */
#include "platform/forms/qt/QtViews.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <vector>

#include "platform/forms/Memo.h"
#include "platform/forms/Tray.h"
#include "platform/forms/qt/QtAccess.h"

namespace platform::forms {

namespace {

// Walks the text one character at a time: the lead byte tells how many continuation bytes must
// follow, and each of those must have the form 10xxxxxx. Bytes that cannot lead a character (0x80
// to 0xC1, 0xF5 and up) fail at once. An empty text is valid.
bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    // A character cut off by the end of the text is invalid, and the check keeps the loop below
    // inside the text. With two bytes and a lead byte 0xC3 at index 1, 1 + 1 >= 2 gives false.
    if (extra > 0 && i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// For a new view, or one whose widget changed parent: its whole state is applied instead of single
// changes.
constexpr uint32_t AllChanges = 0xFFFFFFFFu;
// Lines inserted into a memo widget at a time; the time budget decides how
// many such chunks one pass takes.
constexpr std::size_t LinesPerChunk = 250;
// Lines copied out of the model ahead of being shown.
constexpr std::size_t FetchAhead = 2000;
// Of each pass of the window thread, at most this goes to memo lines.
constexpr int64_t MemoBudgetMs = 5;

// One model line must stay one paragraph of the widget. A line break inside it would start
// another, and the widget's block limit would then no longer count the model's lines.
QString MemoLine(std::string_view line) {
  QString text = QtText(line);
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

// The common system colours come from the desktop's palette, so the forms follow its theme; other
// system colours are resolved to plain values first.
QColor ToQColor(TColor color) {
  if (color & clSystemColor) {
    const QPalette palette = QGuiApplication::palette();
    switch (color) {
      case clBtnFace:
      case clMenu:
        return palette.color(QPalette::Window);
      case clWindow:
        return palette.color(QPalette::Base);
      case clWindowText:
        return palette.color(QPalette::Text);
      default:
        color = ResolveColor(color);
    }
  }
  // Red is in the lowest byte and blue in the third: 0x0000FF becomes QColor(255, 0, 0).
  return QColor((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

// The model's size is taken as pixels, not points. Qt refuses a pixel size of zero or less, hence
// the lower limit of 1. The style hint matters when neither the named family nor a substitute is
// found.
QFont ToQFont(const TFont& font) {
  QFont result(QtText(font.Name));
  result.setPixelSize(std::max(1, font.Size));
  result.setBold(font.Bold);
  result.setItalic(font.Italic);
  result.setStyleHint(QFont::SansSerif);
  return result;
}

// Styles whose window the user cannot resize; ApplyForm gives these a fixed size instead of a
// minimum.
bool FixedBorder(TBorderStyle style) { return style == bsSingle || style == bsDialog || style == bsNone; }

// Works out the flags from the model alone, without touching the widget, so ApplyForm can compare
// the result with the flags in use and leave the window alone when they are equal.
Qt::WindowFlags FlagsFor(const TForm& form) {
  const TBorderStyle style = form.BorderStyle();
  Qt::WindowFlags flags = style == bsDialog ? Qt::Dialog : Qt::Window;
  if (style == bsNone) {
    flags |= Qt::FramelessWindowHint;
  } else {
    // Only the buttons the form asks for: no maximise box unless it has one.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    // The minimise and maximise buttons depend on the system menu: without biSystemMenu the title
    // bar gets no buttons, whatever the other bits say. The maximise button also needs a sizeable
    // border.
    const uint32_t icons = form.BorderIcons();
    if (icons & biSystemMenu) {
      flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
      if (icons & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
      if ((icons & biMaximize) && style == bsSizeable) flags |= Qt::WindowMaximizeButtonHint;
    }
  }
  if (form.StayOnTop()) flags |= Qt::WindowStaysOnTopHint;
  // A tool window stays out of the task bar.
  if (!form.ShowInTaskBar()) flags |= Qt::Tool;
  return flags;
}

// The top-level window of a form. It reports closing, resizing, moving and state changes to
// TViews. The widget can outlive its form while it waits to be deleted, so each handler first
// checks that form_ is still set.
class TFormWidget : public QWidget {
 public:
  TFormWidget(TViews& views, TForm& form) : QWidget(nullptr, Qt::Window), views_(views), form_(&form) {}
  // Must be called before the widget is hidden or deleted for good, since both can still bring
  // events for a form that is going away.
  void Detach() { form_ = nullptr; }

 protected:
  // The model decides: its Close hides the form (and ends the program for
  // the main form); the widget follows.
  void closeEvent(QCloseEvent* event) override {
    // An accepted close event would make Qt hide the window on its own, ahead of the model's
    // decision.
    event->ignore();
    if (form_) views_.UserClosed(*form_);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (form_) views_.UserResized(*form_, event->size());
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    // pos() counts from the window's outer frame, the same measure that move() takes in ApplyForm,
    // so positions compare equal in both directions.
    if (form_) views_.UserMoved(*form_, pos());
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && form_) views_.UserChangedState(*form_, windowState());
  }

 private:
  TViews& views_;
  TForm* form_;
};

// A raised panel that shows its caption centred.
class TPanelWidget : public QFrame {
 public:
  explicit TPanelWidget(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
    setAutoFillBackground(true);
  }
  // An unchanged caption causes no repaint.
  void SetCaption(const QString& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The base class draws the raised edge first; contentsRect() then keeps the caption inside it.
    QFrame::paintEvent(event);
    if (caption_.isEmpty()) return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), Qt::AlignCenter, caption_);
  }

 private:
  QString caption_;
};

// A lowered line or box: a dark line with a light one beside it.
class TBevelWidget : public QWidget {
 public:
  // Mouse events pass through to what lies beneath, so a bevel drawn around or across controls
  // does not catch their clicks.
  explicit TBevelWidget(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  void SetShape(TBevelShape shape) {
    if (shape == shape_) return;
    shape_ = shape;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor dark = palette().color(QPalette::Dark), light = palette().color(QPalette::Light);
    // The last pixel column and row, not the size: a width of 100 gives r = 99.
    const int r = width() - 1, b = height() - 1;
    auto line = [&](const QColor& color, int x1, int y1, int x2, int y2) {
      p.setPen(color);
      p.drawLine(x1, y1, x2, y2);
    };
    switch (shape_) {
      case bsTopLine:
        line(dark, 0, 0, r, 0);
        line(light, 0, 1, r, 1);
        break;
      case bsBottomLine:
        line(dark, 0, b - 1, r, b - 1);
        line(light, 0, b, r, b);
        break;
      case bsLeftLine:
        line(dark, 0, 0, 0, b);
        line(light, 1, 0, 1, b);
        break;
      case bsRightLine:
        line(dark, r - 1, 0, r - 1, b);
        line(light, r, 0, r, b);
        break;
      case bsFrame:
        // Two outlines one pixel apart make the etched look. For a width of 100 the dark one
        // covers columns 0 to 98 and the light one 1 to 99. The light one comes second and wins
        // where they cross.
        p.setPen(dark);
        p.drawRect(0, 0, r - 1, b - 1);
        p.setPen(light);
        p.drawRect(1, 1, r - 1, b - 1);
        break;
      case bsBox:
        // Dark above and left, light below and right, so the box looks sunken. The light lines are
        // drawn last and take the two corners they share with the dark ones.
        line(dark, 0, 0, r, 0);
        line(dark, 0, 0, 0, b);
        line(light, 0, b, r, b);
        line(light, r, 0, r, b);
        break;
    }
  }

 private:
  TBevelShape shape_ = bsBox;
};

}  // namespace

// Texts from the mail side are often 8-bit bytes of a Western code page
// rather than UTF-8; those are shown as Latin-1 instead of as replacement
// marks.
QString QtText(std::string_view text) {
  if (ValidUtf8(text)) return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Example: the bytes 63 61 66 E9 fail the check, because E9 at index 3 announces two more bytes
  // and 3 + 2 >= 4. They are shown as "café".
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Our own lambdas go with the widget's connections; a widget that Qt may
// be inside of (a handler that destroys its own button) is deleted once no
// handler runs.
void TViews::Discard(QWidget* widget) {
  // Null is allowed: a queued call from Forget may find its widget already deleted.
  if (!widget) return;
  if (auto* form = dynamic_cast<TFormWidget*>(widget)) form->Detach();
  QObject::disconnect(widget, nullptr, nullptr, nullptr);
  widget->hide();
  if (ModelCodeDepth() == 0)
    delete widget;
  else
    discarded_.push_back(widget);
}

// Does nothing while model code is on the stack, since a Qt signal of one of these widgets may
// have started it. The list is swapped out first, so a widget discarded during the deletions goes
// into a fresh list. Entries that Qt deleted in the meantime read null, and deleting null has no
// effect.
void TViews::DeleteDiscarded() {
  if (ModelCodeDepth() != 0) return;
  std::vector<QPointer<QWidget>> widgets;
  widgets.swap(discarded_);
  for (const QPointer<QWidget>& widget : widgets) delete widget.data();
}

// The first call leaves the list as it is when model code is running. The loop after it deletes
// what remains regardless, as there is no later sync to do it.
TViews::~TViews() {
  DeleteDiscarded();
  for (const QPointer<QWidget>& widget : discarded_) delete widget.data();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Windows first: their children go with them.
  for (auto& entry : views_) {
    QWidget* widget = entry.second->Widget;
    // Children are skipped here; their window takes them along, and their guarded pointers then
    // read null in the second loop.
    if (!widget || widget->parentWidget()) continue;
    if (auto* form = dynamic_cast<TFormWidget*>(widget)) form->Detach();
    delete widget;
  }
  for (auto& entry : views_) delete entry.second->Widget.data();
  views_.clear();
}

// The lock covers the lookup only. The returned view stays valid until Forget or another entry for
// the same control removes it from the map.
TViews::TView* TViews::Find(const TControl* control) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = views_.find(control);
  return it == views_.end() ? nullptr : it->second.get();
}

// Null both when the control has no view and when Qt has already deleted the widget.
QWidget* TViews::WidgetOf(const TControl& control) const {
  TView* view = Find(&control);
  return view ? view->Widget.data() : nullptr;
}

bool TViews::Has(const TControl& control) const { return Find(&control) != nullptr; }

// For forms created before the renderer was started. Each new form view gets all changes applied,
// which includes its children, so whole windows are built from here.
void TViews::AddExistingForms() {
  for (TForm* form : Forms()) Ensure(*form);
}

// The control is being destroyed, so only its address is used, as the key. Taking the view out of
// the map comes first: from then on no sync can find the view and read the control through it.
void TViews::Forget(const TControl& control) {
  std::unique_ptr<TView> view;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = views_.find(&control);
    if (it == views_.end()) return;
    view = std::move(it->second);
    views_.erase(it);
  }
  QPointer<QWidget> widget = view->Widget;
  if (!widget) return;
  if (!OnQtThread()) {
    // Widgets may be touched only on the Qt thread, so the rest is queued there. The guarded
    // pointer turns null if the widget is deleted before the call runs.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [this, widget] { Discard(widget.data()); },
                              Qt::QueuedConnection);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& entry : views_) {
      QWidget* child = entry.second->Widget;
      if (child && child->parentWidget() == widget) {
        // Deleting a widget deletes its children, but the controls of these children may live on.
        // They are cut loose and hidden, since a widget without a parent is a window of its own in
        // Qt; Ensure can put them into another parent later.
        child->hide();
        child->setParent(nullptr);
      }
    }
  }
  Discard(widget.data());
}

// Returns the control's view and creates it if needed, the parent's before its own, because a
// widget is created inside its parent's. Null when the control has no parent, or when no widget
// can be had for the parent; only a form can do without one.
TViews::TView* TViews::Ensure(TControl& control) {
  if (TView* view = Find(&control)) {
    // A control moved to another parent takes its widget along.
    if (view->Kind != ckForm && view->Widget) {
      // The widget moves only when the new parent already has a widget. A control that has left
      // its parent for none is taken off by ApplyChildren instead.
      TControl* parent = control.Parent();
      TView* parentView = parent ? Find(parent) : nullptr;
      QWidget* wanted = parentView ? parentView->Widget.data() : nullptr;
      if (wanted && view->Widget->parentWidget() != wanted) {
        view->Widget->setParent(wanted);
        // setParent hides the widget, so its visibility has to be set again, along with its bounds
        // and everything else.
        Apply(*view, AllChanges);
      }
    }
    return view;
  }
  QWidget* parentWidget = nullptr;
  if (control.Kind() != ckForm) {
    TControl* parent = control.Parent();
    if (!parent) return nullptr;  // not on a window: nothing to show
    TView* parentView = Ensure(*parent);
    if (!parentView || !parentView->Widget) return nullptr;
    parentWidget = parentView->Widget;
  }
  auto view = std::make_unique<TView>();
  view->Control = &control;
  view->Kind = control.Kind();
  view->Widget = Create(control, parentWidget);
  TView* created = view.get();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The view goes into the map before it is applied. Applying it runs Ensure for the children,
    // and these look up their parent here; without the entry they would create it over and over.
    views_[&control] = std::move(view);
  }
  Apply(*created, AllChanges);
  return created;
}

// Makes the bare widget and connects the user's actions; Apply fills in the state afterwards. The
// connections use signals such as clicked and textEdited, which Qt sends for the user's actions
// but not for setChecked or setText, so applying the model does not call back into it. The parent
// is null only for forms, and otherwise owns the new widget.
QWidget* TViews::Create(TControl& control, QWidget* parent) {
  switch (control.Kind()) {
    case ckForm:
      return new TFormWidget(*this, static_cast<TForm&>(control));
    case ckPanel:
      return new TPanelWidget(parent);
    case ckLabel: {
      auto* label = new QLabel(parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      // Labels, pictures and bevels lie under the controls of their parent,
      // as drawn on its surface.
      label->lower();
      return label;
    }
    case ckButton: {
      auto* button = new QPushButton(parent);
      button->setAutoDefault(false);
      auto* model = static_cast<TButton*>(&control);
      QObject::connect(button, &QPushButton::clicked, button, [model] {
        // The model may have been disabled since the last sync while the button still looks
        // enabled, so the model is asked again.
        if (model->Enabled()) RunModelCode([model] { model->Click(); });
      });
      return button;
    }
    case ckEdit: {
      auto* edit = new QLineEdit(parent);
      auto* model = static_cast<TEdit*>(&control);
      // What the user types is the model's text at once.
      QObject::connect(edit, &QLineEdit::textEdited, edit,
                       [model](const QString& text) { model->SetText(text.toStdString()); });
      return edit;
    }
    case ckFrame:
      return new QGroupBox(parent);
    case ckCheckBox: {
      auto* box = new QCheckBox(parent);
      auto* model = static_cast<TCheckBox*>(&control);
      QObject::connect(box, &QCheckBox::clicked, box, [model] { RunModelCode([model] { model->Click(); }); });
      return box;
    }
    case ckTrayIcon: {
      // The icon itself is no widget: a hidden one holds it, so it lives
      // and goes as the other views do.
      auto* holder = new QWidget(parent);
      holder->setGeometry(0, 0, 0, 0);
      holder->hide();
      // The holder owns the icon, and ApplyTray finds it again as the holder's child.
      auto* tray = new QSystemTrayIcon(holder);
      auto* model = static_cast<TTrayIcon*>(&control);
      QObject::connect(tray, &QSystemTrayIcon::activated, tray, [model](QSystemTrayIcon::ActivationReason reason) {
        // Qt reports a finished action, while the model expects mouse messages: a single click
        // becomes a button-down followed by a button-up, a double click one message. Other reasons
        // leave the list empty and nothing is sent.
        std::vector<uint32_t> messages;
        switch (reason) {
          case QSystemTrayIcon::Trigger: messages = {WM_LBUTTONDOWN, WM_LBUTTONUP}; break;
          case QSystemTrayIcon::DoubleClick: messages = {WM_LBUTTONDBLCLK}; break;
          case QSystemTrayIcon::Context: messages = {WM_RBUTTONDOWN, WM_RBUTTONUP}; break;
          case QSystemTrayIcon::MiddleClick: messages = {WM_MBUTTONDOWN, WM_MBUTTONUP}; break;
          default: break;
        }
        // Each message runs as model code of its own, so an ordinary exception from the first is
        // reported and the second is still delivered.
        for (uint32_t message : messages) RunModelCode([model, message] { model->Notify(message); });
      });
      return holder;
    }
    case ckMemo: {
      auto* memo = new QPlainTextEdit(parent);
      memo->setUndoRedoEnabled(false);
      // The widget keeps no more than the model does.
      memo->setMaximumBlockCount(static_cast<int>(TMemo::MaxLines));
      return memo;
    }
    case ckRadioButton: {
      auto* radio = new QRadioButton(parent);
      // The model unchecks the siblings.
      radio->setAutoExclusive(false);
      auto* model = static_cast<TRadioButton*>(&control);
      QObject::connect(radio, &QRadioButton::clicked, radio, [model, radio] {
        // Without auto-exclusion, a click on a radio button that is already checked would uncheck
        // it. It is checked again here before the model hears of the click.
        radio->setChecked(true);
        RunModelCode([model] { model->SetChecked(true); });
      });
      return radio;
    }
    case ckImage: {
      auto* image = new QLabel(parent);
      image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      image->lower();
      return image;
    }
    case ckBevel: {
      auto* bevel = new TBevelWidget(parent);
      bevel->lower();
      return bevel;
    }
  }
  // Kinds without a case get an empty widget, so that their children still have a parent to live
  // in.
  return new QWidget(parent);
}

// Carries the changed parts of the model over to the widget. Forms and tray icons have their own
// routes. For the rest the order matters at the end: visibility comes last, so a control appears
// with its place, look and text already set.
void TViews::Apply(TView& view, uint32_t changes) {
  QWidget* widget = view.Widget;
  if (!widget) return;
  // While this is above zero, the handlers for resizing, moving and state changes take the events
  // as the model's own doing and ignore them. It is a count, not a flag, because applying a parent
  // applies its new children inside the same call. TLeave lowers it on every way out, the early
  // returns included.
  ++applying_;
  struct TLeave {
    int& Count;
    ~TLeave() { --Count; }
  } leave{applying_};
  if (view.Kind == ckForm) {
    ApplyForm(view, changes);
    return;
  }
  TControl& control = *view.Control;
  if (view.Kind == ckTrayIcon) {
    ApplyTray(view, changes);
    return;
  }
  if (changes & chBounds) {
    const TRect b = control.Bounds();
    widget->setGeometry(b.Left, b.Top, b.Width, b.Height);
  }
  if (changes & (chFont | chColor)) ApplyLook(view);
  if (changes & chCaption) {
    const QString caption = QtText(control.Caption());
    switch (view.Kind) {
      case ckButton:
        static_cast<QPushButton*>(widget)->setText(caption);  // "&Run": Qt's accelerators are written alike
        break;
      case ckRadioButton:
        static_cast<QRadioButton*>(widget)->setText(caption);
        break;
      case ckLabel:
        static_cast<QLabel*>(widget)->setText(QtText(StripAccelerator(control.Caption())));
        break;
      case ckEdit: {
        auto* edit = static_cast<QLineEdit*>(widget);
        // Setting an equal text would still move the cursor and drop the selection, which would
        // disturb the user while typing.
        if (edit->text() != caption) {
          edit->setText(caption);
          edit->setCursorPosition(0);  // a long text shows its beginning
        }
        break;
      }
      case ckPanel:
        static_cast<TPanelWidget*>(widget)->SetCaption(caption);
        break;
      case ckFrame:
        static_cast<QGroupBox*>(widget)->setTitle(caption);
        break;
      case ckCheckBox:
        static_cast<QCheckBox*>(widget)->setText(caption);
        break;
      default:
        break;
    }
  }
  if (changes & chEnabled) widget->setEnabled(control.Enabled());
  // An empty tool tip removes the one shown before, as when ShowHint is switched off.
  if (changes & chHint) widget->setToolTip(control.ShowHint() ? QtText(control.Hint()) : QString());
  if ((changes & chChecked) && view.Kind == ckRadioButton)
    static_cast<QRadioButton*>(widget)->setChecked(static_cast<TRadioButton&>(control).Checked());
  if ((changes & chChecked) && view.Kind == ckCheckBox)
    static_cast<QCheckBox*>(widget)->setChecked(static_cast<TCheckBox&>(control).Checked());
  if (changes & chStyle) ApplyStyle(view);
  // This only queues lines; InsertLines puts them into the widget at the end of the sync.
  if ((changes & chLines) && view.Kind == ckMemo) FetchLines(view);
  if (changes & chChildren) ApplyChildren(view);
  // Needed for new children too: Qt keeps a child hidden when it is added to a window that is
  // already on screen.
  if (changes & chVisible) widget->setVisible(control.Visible());
}

void TViews::ApplyForm(TView& view, uint32_t changes) {
  auto& form = static_cast<TForm&>(*view.Control);
  auto* widget = static_cast<TFormWidget*>(view.Widget.data());
  if (changes & chStyle) {
    const Qt::WindowFlags flags = FlagsFor(form);
    // setWindowFlags hides the window, so it is called only for a real change, and a window that
    // was visible is shown again.
    if (flags != view.Flags) {
      const bool shown = widget->isVisible();
      view.Flags = flags;
      widget->setWindowFlags(flags);
      if (shown) widget->show();
    }
    const std::string icon = form.Icon();
    if (icon.empty())
      widget->setWindowIcon(QIcon());
    else if (icon == "netferry")
      widget->setWindowIcon(ProgramIcon());
    else
      widget->setWindowIcon(QIcon(DrawPicture(icon)));
  }
  if (changes & (chBounds | chStyle)) {
    const TRect b = form.Bounds();
    // The model's bounds include the window frame, Qt's size does not. The frame is taken off here
    // and UserResized adds it again; bounds smaller than the frame give a size of 0, not a
    // negative one.
    const QSize client(std::max(0, b.Width - TForm::FrameWidth), std::max(0, b.Height - TForm::FrameHeight));
    if (FixedBorder(form.BorderStyle())) {
      widget->setFixedSize(client);
    } else {
      widget->setMinimumSize(std::max(0, form.MinWidth() - TForm::FrameWidth),
                             std::max(0, form.MinHeight() - TForm::FrameHeight));
      // Lifts the upper limit that setFixedSize leaves behind when a form changes from a fixed
      // border to a sizeable one.
      widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    if (widget->size() != client) {
      // The resize event can arrive after this call has ended, when applying_ no longer covers it.
      // UserResized then recognises the size by this note, which must therefore be made before
      // resize().
      view.RequestedClient = client;
      widget->resize(client);
    }
    const QPoint position(b.Left, b.Top);
    if (widget->pos() != position) {
      // The same note for UserMoved, again made before the move.
      view.RequestedPosition = position;
      widget->move(position);
    }
  }
  if (changes & (chFont | chColor)) ApplyLook(view);
  if (changes & chCaption) widget->setWindowTitle(QtText(form.Caption()));
  if (changes & chEnabled) widget->setEnabled(form.Enabled());
  if (changes & chChildren) ApplyChildren(view);
  if (changes & (chVisible | chStyle)) {
    if (!form.Visible()) {
      if (widget->isVisible()) widget->hide();
      return;
    }
    // Read before the window is shown, since the answer changes with the calls below. Only a
    // window that newly appears is raised and activated, so later style changes do not take the
    // focus from another window.
    const bool appearing = !widget->isVisible();
    switch (form.WindowState()) {
      case wsMinimized:
        if (!widget->isMinimized()) widget->showMinimized();
        break;
      case wsMaximized:
        if (!widget->isMaximized()) widget->showMaximized();
        break;
      default:
        if (widget->isMinimized() || widget->isMaximized())
          widget->showNormal();
        else if (appearing)
          widget->show();
        break;
    }
    if (appearing) {
      widget->raise();
      widget->activateWindow();
      // The children were applied above, so the active control normally has its widget by now; if
      // it has none, the focus stays where Qt puts it.
      if (TControl* active = form.ActiveControl())
        if (QWidget* focus = WidgetOf(*active)) focus->setFocus(Qt::OtherFocusReason);
      // The renderer answers this by posting a message to the window loop, which then takes a pass
      // for the form's first activation.
      if (form.FirstActivationPending() && OnFirstActivationDue) OnFirstActivationDue();
    }
  }
}

void TViews::ApplyTray(TView& view, uint32_t changes) {
  auto& icon = static_cast<TTrayIcon&>(*view.Control);
  auto* tray = view.Widget->findChild<QSystemTrayIcon*>();
  if (!tray) return;
  if (changes & chCaption) tray->setToolTip(QtText(icon.Caption()));
  if (changes & chStyle) {
    const std::string picture = icon.Picture();
    // The icon is set before the visibility below, because Qt complains about a tray icon that is
    // shown without a picture.
    tray->setIcon(picture == "netferry" ? ProgramIcon() : QIcon(DrawPicture(picture)));
  }
  if (changes & chVisible) tray->setVisible(icon.Visible());
}

void TViews::ApplyLook(TView& view) {
  TControl& control = *view.Control;
  QWidget* widget = view.Widget;
  const TFont font = control.Font();
  widget->setFont(ToQFont(font));
  // Starts from the widget's own palette and changes only the roles its kind draws with, so that
  // the others keep the system's colours.
  QPalette palette = widget->palette();
  const QColor text = ToQColor(font.Color);
  const QColor back = ToQColor(control.Color());
  switch (view.Kind) {
    case ckForm:
    case ckPanel:
      palette.setColor(QPalette::Window, back);
      palette.setColor(QPalette::WindowText, text);
      widget->setAutoFillBackground(true);
      break;
    case ckLabel: {
      palette.setColor(QPalette::Window, back);
      palette.setColor(QPalette::WindowText, text);
      const TControl* parent = control.Parent();
      // A label in its parent's colour stays transparent and lets what lies beneath show through;
      // one in another colour fills its rectangle. Without a parent nothing is filled.
      widget->setAutoFillBackground(parent && parent->Color() != control.Color());
      break;
    }
    case ckRadioButton:
    case ckCheckBox:
    case ckFrame:
      palette.setColor(QPalette::WindowText, text);
      break;
    case ckEdit:
    case ckMemo:
      palette.setColor(QPalette::Base, back);
      palette.setColor(QPalette::Text, text);
      break;
    default:
      // Push buttons draw their captions in the system's button colours,
      // whatever the font's colour: only the typeface and size apply.
      break;
  }
  widget->setPalette(palette);
}

// The first switch sets what is special to each kind, the second the focus rule, which depends on
// TabStop for the kinds that can take input.
void TViews::ApplyStyle(TView& view) {
  TControl& control = *view.Control;
  QWidget* widget = view.Widget;
  switch (view.Kind) {
    case ckEdit:
      static_cast<QLineEdit*>(widget)->setReadOnly(static_cast<TEdit&>(control).ReadOnly());
      break;
    case ckMemo: {
      auto& memo = static_cast<TMemo&>(control);
      auto* edit = static_cast<QPlainTextEdit*>(widget);
      edit->setReadOnly(memo.ReadOnly());
      edit->setLineWrapMode(memo.WordWrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
      const TScrollStyle bars = memo.ScrollBars();
      edit->setVerticalScrollBarPolicy(bars == ssVertical || bars == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                             : Qt::ScrollBarAlwaysOff);
      edit->setHorizontalScrollBarPolicy(bars == ssHorizontal || bars == ssBoth ? Qt::ScrollBarAlwaysOn
                                                                                 : Qt::ScrollBarAlwaysOff);
      break;
    }
    case ckLabel:
      static_cast<QLabel*>(widget)->setWordWrap(static_cast<TLabel&>(control).WordWrap());
      break;
    case ckImage:
      // A name that DrawPicture does not know gives a null pixmap, which leaves the label empty.
      static_cast<QLabel*>(widget)->setPixmap(DrawPicture(static_cast<TImage&>(control).Picture()));
      break;
    case ckBevel:
      static_cast<TBevelWidget*>(widget)->SetShape(static_cast<TBevel&>(control).Shape());
      break;
    default:
      break;
  }
  switch (view.Kind) {
    case ckButton:
    case ckEdit:
    case ckMemo:
    case ckRadioButton:
    case ckCheckBox:
      // Out of the tab order, still focused by a click (to select text).
      widget->setFocusPolicy(control.TabStop() ? Qt::StrongFocus : Qt::ClickFocus);
      break;
    default:
      // A click on a label, panel or picture must not take the focus from the control the user is
      // working in.
      widget->setFocusPolicy(Qt::NoFocus);
      break;
  }
}

// Ensure creates the widgets of new children and moves those that came from another parent. The
// sweep afterwards looks for the opposite case: widgets still inside this one whose control now
// names a different parent.
void TViews::ApplyChildren(TView& view) {
  for (TControl* child : view.Control->Children()) Ensure(*child);
  // Children that went to another parent, or to none, leave this widget.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& entry : views_) {
    QWidget* widget = entry.second->Widget;
    if (widget && widget->parentWidget() == view.Widget && entry.second->Control->Parent() != view.Control) {
      // The view stays in the map, so the widget can be used again if the control gets a new
      // parent.
      widget->hide();
      widget->setParent(nullptr);
    }
  }
}

void TViews::FetchLines(TView& view) {
  // Taken a part at a time: a flood of lines is copied out of the model as
  // fast as it is shown, never all at once.
  const std::size_t room = view.Pending.size() < FetchAhead ? FetchAhead - view.Pending.size() : 0;
  // Asks for what came after the lines already fetched, at most as many as there is room for: with
  // 1750 lines pending, room is 250.
  TMemo::TUpdate update =
      static_cast<TMemo&>(*view.Control).UpdateSince(view.SeenClears, view.FetchedCount, room);
  if (update.Cleared) {
    // The model was cleared since the last fetch, so lines shown and lines still queued are both
    // out of date. ShownCount goes back to 0 because the document is one empty paragraph again.
    static_cast<QPlainTextEdit*>(view.Widget.data())->clear();
    view.Pending.clear();
    view.ShownCount = 0;
    view.FetchedCount = 0;
  }
  view.SeenClears = update.Clears;
  // Example: 250 lines from index 100 on make the fetched count 350. If the model holds 1000,
  // LinesLeft is true and InsertLines fetches again once the queue is empty.
  view.FetchedCount = update.First + update.Lines.size();
  view.LinesLeft = update.Count > view.FetchedCount;
  for (std::string& line : update.Lines) view.Pending.push_back(std::move(line));
}

// Returns true when the time ran out with lines still to show, false when all memos are done. The
// memos are collected under the lock, but the slow insertion runs without it, so other threads are
// not held up.
bool TViews::InsertLines(int64_t budgetMs) {
  std::vector<TView*> memos;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& entry : views_)
      if (entry.second->Kind == ckMemo && (!entry.second->Pending.empty() || entry.second->LinesLeft))
        memos.push_back(entry.second.get());
  }
  QElapsedTimer clock;
  clock.start();
  // A chunk for each memo in turn, so one flooded memo does not hold back
  // the other.
  for (bool inserted = true; inserted;) {
    inserted = false;
    for (TView* view : memos) {
      auto* edit = static_cast<QPlainTextEdit*>(view->Widget.data());
      if (!edit) {
        // With the widget gone the lines have nowhere to go. Dropping them and the flag keeps this
        // memo from being picked again for the same lines on the next pass.
        view->Pending.clear();
        view->LinesLeft = false;
        continue;
      }
      if (view->Pending.empty() && view->LinesLeft) FetchLines(*view);
      if (view->Pending.empty()) continue;
      // Checked only once a chunk is known to be waiting, so true really means that work is left.
      // A chunk that has begun is finished, and a pass can therefore run somewhat over the budget.
      if (clock.elapsed() >= budgetMs) return true;
      QString chunk;
      // 600 pending lines go in as 250, 250 and 100.
      const std::size_t count = std::min(LinesPerChunk, view->Pending.size());
      for (std::size_t i = 0; i < count; ++i) {
        // The first line goes into the document's empty first paragraph.
        if (view->ShownCount + i > 0) chunk += QLatin1Char('\n');
        chunk += MemoLine(view->Pending.front());
        view->Pending.pop_front();
      }
      QScrollBar* bar = edit->verticalScrollBar();
      // The view follows new lines unless the user scrolled back to read.
      const bool follow = bar->value() >= bar->maximum();
      // A separate cursor appends at the end wherever the user's own cursor is, and it works in a
      // read-only memo as well.
      QTextCursor cursor(edit->document());
      cursor.movePosition(QTextCursor::End);
      cursor.beginEditBlock();
      cursor.insertText(chunk);
      cursor.endEditBlock();
      view->ShownCount += count;
      if (follow) bar->setValue(bar->maximum());
      inserted = true;
    }
  }
  return false;
}

// Returns true when memo lines are left, and the caller must then arrange another call: the
// renderer posts a new event, SyncWidgets simply loops.
bool TViews::Sync() {
  if (syncing_) {
    // A call from inside a running sync only leaves a note, and the outer one goes round again for
    // the changes made meanwhile. It returns false because the outer call reports what is left.
    syncAgain_ = true;
    return false;
  }
  syncing_ = true;
  do {
    syncAgain_ = false;
    for (const TChangedControl& changed : TakeChangedControls()) {
      if (TView* view = Find(changed.Control)) {
        Ensure(*changed.Control);  // follows a change of parent
        // An existing view needs just the changed parts; a new one has had everything applied by
        // Ensure already.
        Apply(*view, changed.Changes);
      } else {
        Ensure(*changed.Control);
      }
    }
  } while (syncAgain_);
  // Placed after the loop, when no view is being applied any more.
  DeleteDiscarded();
  const bool left = InsertLines(MemoBudgetMs);
  syncing_ = false;
  return left;
}

// Ignores sizes that the model itself asked for, either by applying_ or by the noted size, and
// passes the user's on to the form with the frame added.
void TViews::UserResized(TForm& form, QSize client) {
  if (applying_) return;
  TView* view = Find(&form);
  if (!view || client == view->RequestedClient) return;
  const TRect b = form.Bounds();
  const int width = client.width() + TForm::FrameWidth, height = client.height() + TForm::FrameHeight;
  if (width == b.Width && height == b.Height) return;
  // Noted before the form's own rule runs, so that a repeated event with the same size does not
  // run it twice.
  view->RequestedClient = client;
  // The form's resize rule runs now; a size it snaps to comes back with
  // the next sync.
  RunModelCode([&] { form.SetBounds(b.Left, b.Top, width, height); });
}

// Works as UserResized does, for the position; the form keeps its size.
void TViews::UserMoved(TForm& form, QPoint position) {
  if (applying_) return;
  TView* view = Find(&form);
  if (!view || position == view->RequestedPosition) return;
  const TRect b = form.Bounds();
  if (position.x() == b.Left && position.y() == b.Top) return;
  view->RequestedPosition = position;
  form.SetBounds(position.x(), position.y(), b.Width, b.Height);
}

void TViews::UserClosed(TForm& form) {
  // Runs as model code, so an exception in a close handler is shown instead of passing through Qt,
  // and the kick afterwards lets the window loop notice that the program has ended.
  RunModelCode([&] { form.Close(); });
}

void TViews::UserChangedState(TForm& form, Qt::WindowStates states) {
  if (applying_) return;
  // Minimised is tested first: Qt can set both bits for a maximised window that was minimised, and
  // such a window counts as minimised.
  form.SetWindowState(states & Qt::WindowMinimized   ? wsMinimized
                      : states & Qt::WindowMaximized ? wsMaximized
                                                     : wsNormal);
}

}  // namespace platform::forms
