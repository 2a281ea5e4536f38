/*
 * Starts the window renderer once for the whole test binary and lets the tests drive it from their
 * own thread. A global test environment sets the variables, reads the settings and then makes the
 * choice, which it drops after the last test. The waiting helpers rest on ProcessUntil, which
 * takes turns between pumping messages and asking a condition. TBoxAnswerer watches the
 * application's show events, records a message box and queues the answer, so that it arrives
 * inside the box's own loop.
 */
#include "tests/qt/QtFixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/forms/Renderer.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"

using namespace platform::forms;

namespace qttest {

namespace {

std::unique_ptr<TRendererChoice> choice;
bool wanted = false;

class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("W32_HEADLESS");
    // The settings take in the environment as it is now, so this must follow the two changes above
    // and precede the choice.
    platform::LoadSettingsFromEnvironment();
    wanted = WindowRendererWanted();
    // Static because a Qt application object goes on using argv after its construction.
    static char name[] = "test_qt";
    static char* argv[] = {name, nullptr};
    choice = ChooseRenderer(1, argv);
  }
  void TearDown() override { choice.reset(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace

TRendererChoice* Choice() { return choice.get(); }
bool WantedAtStart() { return wanted; }

bool OnScreen(TForm& form) {
  QWidget* widget = WidgetOf(form);
  return widget && widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed();
}

::testing::AssertionResult ShowAndWait(TForm& form) {
  form.Show();
  if (ProcessUntil([&] { return OnScreen(form); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << form.Name() << " did not come on the screen";
}

bool ProcessUntil(const std::function<bool()>& done, int limitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  platform::ProcessMessages();
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return done();
    // Slices of at most 10 ms, so a condition that no message announces is still polled.
    platform::WaitForMessage(static_cast<uint32_t>(std::min<int64_t>(10, left)));
    platform::ProcessMessages();
  }
  return true;
}

void ProcessFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The extra second keeps the limit from ending the loop before the time itself does.
  ProcessUntil([&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
}

TBoxAnswerer::TBoxAnswerer(int answer) : answer_(answer) { qApp->installEventFilter(this); }

TBoxAnswerer::~TBoxAnswerer() {
  if (qApp) qApp->removeEventFilter(this);
}

bool TBoxAnswerer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show) return false;
  auto* box = qobject_cast<QMessageBox*>(watched);
  if (!box) return false;
  TBox seen;
  seen.Title = box->windowTitle();
  seen.Text = box->text();
  seen.Buttons = box->standardButtons();
  seen.Default = box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
  seen.Icon = box->icon();
  Seen.push_back(seen);
  if (OnBox) OnBox(seen);
  // Copied so that the timer's lambda does not need this object; with box as context, the timer is
  // dropped if the box goes first.
  const int answer = answer_;
  // Answered once the box's own loop runs.
  QTimer::singleShot(0, box, [box, answer] {
    if (answer == 0) {
      QTest::keyClick(box, Qt::Key_Escape);
    } else if (QAbstractButton* button = box->button(StandardButtonFor(answer))) {
      button->click();
    }
  });
  return false;
}

}  // namespace qttest
