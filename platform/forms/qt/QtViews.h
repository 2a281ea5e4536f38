// The widgets that show the control model, kept in step on the window
// thread; what the user does to them goes back to the model.
#pragma once
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/forms/Controls.h"

namespace platform::forms {

// Runs model code (a handler) from a Qt event: an exception goes to the
// standard error dialog, and the window loop takes a pass afterwards, as
// it does after any message, to see what the handler changed.
void RunModelCode(const std::function<void()>& code);
// The calling thread is the one Qt runs on.
bool OnQtThread();
// A text of the model as Qt shows it: UTF-8 when it is valid UTF-8, else
// Latin-1 bytes.
QString QtText(std::string_view text);
// How many RunModelCode calls are running: Qt may be inside a signal of
// any widget then.
int ModelCodeDepth();

class TViews {
 public:
  TViews() = default;
  ~TViews();
  TViews(const TViews&) = delete;
  TViews& operator=(const TViews&) = delete;

  // Takes the model's changes and shows them. Memo lines are inserted for
  // a few milliseconds at most per call, so a flood of lines never stalls
  // the window: true when some are left for the next call.
  bool Sync();
  // Views for the forms that exist, for a renderer started after them.
  void AddExistingForms();
  // The control is going: its widget goes with it (later, if Qt is inside
  // one of its signals). Any thread.
  void Forget(const TControl& control);
  QWidget* WidgetOf(const TControl& control) const;
  bool Has(const TControl& control) const;

  // From the form widgets: the user resized, moved or closed the window or
  // changed its state.
  void UserResized(TForm& form, QSize client);
  void UserMoved(TForm& form, QPoint position);
  void UserClosed(TForm& form);
  void UserChangedState(TForm& form, Qt::WindowStates states);

  // A shown form still waits for its first activation: the loop must pass.
  std::function<void()> OnFirstActivationDue;

 private:
  struct TView {
    TControl* Control = nullptr;
    TControlKind Kind = ckPanel;
    QPointer<QWidget> Widget;
    // Memos: lines taken from the model and how many of them are shown.
    uint64_t SeenClears = 0;
    std::size_t FetchedCount = 0;
    std::size_t ShownCount = 0;
    std::deque<std::string> Pending;
    bool LinesLeft = false;  // the model has more than were taken
    // Forms: the geometry last asked of the widget, to tell our own resize
    // from the user's when the window system reports it.
    QSize RequestedClient{-1, -1};
    QPoint RequestedPosition{-100000, -100000};
    Qt::WindowFlags Flags;
  };

  TView* Find(const TControl* control) const;
  TView* Ensure(TControl& control);
  QWidget* Create(TControl& control, QWidget* parent);
  void Apply(TView& view, uint32_t changes);
  void ApplyForm(TView& view, uint32_t changes);
  void ApplyTray(TView& view, uint32_t changes);
  void ApplyLook(TView& view);
  void ApplyStyle(TView& view);
  void ApplyChildren(TView& view);
  void FetchLines(TView& view);
  bool InsertLines(int64_t budgetMs);
  void Discard(QWidget* widget);
  void DeleteDiscarded();

  // Written on the window thread only; the lock is for Forget and Has from
  // other threads.
  mutable std::recursive_mutex mutex_;
  std::unordered_map<const TControl*, std::unique_ptr<TView>> views_;
  std::vector<QPointer<QWidget>> discarded_;  // to delete once no handler runs
  bool syncing_ = false;
  bool syncAgain_ = false;
  int applying_ = 0;  // widget events caused by our own changes are not the user's
};

}  // namespace platform::forms
