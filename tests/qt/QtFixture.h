// The window renderer for every test of this binary: chosen once, as the
// program chooses it, with Qt's offscreen platform and no W32_HEADLESS; the
// main thread is the window thread.
#pragma once
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/forms/Controls.h"
#include "platform/forms/qt/QtAccess.h"

namespace platform::forms {
class TRendererChoice;
}

namespace qttest {

// The choice made at start, and whether WindowRendererWanted() agreed.
platform::forms::TRendererChoice* Choice();
bool WantedAtStart();

// Runs the window thread's loop (messages and Qt's events) until done()
// holds, for at most limitMs of real time; then done().
bool ProcessUntil(const std::function<bool()>& done, int limitMs = 5000);
// The form's window is shown and exposed.
bool OnScreen(platform::forms::TForm& form);
// Shows the form and runs the loop until it is on the screen.
::testing::AssertionResult ShowAndWait(platform::forms::TForm& form);
template <class T>
T* WidgetAs(const platform::forms::TControl& control) {
  return dynamic_cast<T*>(platform::forms::WidgetOf(control));
}

// Runs the loop for ms of real time, for checks that something does not
// happen.
void ProcessFor(int ms);

// Answers every message box that comes up on the window thread with the
// button for `answer` (IDOK, IDNO ...), or with Escape when answer is 0,
// remembering what each box showed.
class TBoxAnswerer : public QObject {
 public:
  struct TBox {
    QString Title;
    QString Text;
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Default = QMessageBox::NoButton;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
  };
  explicit TBoxAnswerer(int answer);
  ~TBoxAnswerer() override;
  std::vector<TBox> Seen;
  std::function<void(const TBox&)> OnBox;  // before the answer

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int answer_;
};

}  // namespace qttest
