// The program's own windows through the Qt renderer: the layout of the
// main window's tables on the screen, its resizing rule under a user's
// drag, and the About window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWindow>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"
#include "tests/fixtures/TempDir.h"
#include "tests/qt/QtFixture.h"

using namespace platform::forms;
using qttest::OnScreen;
using qttest::ProcessUntil;

namespace {

// Gives the widget's place relative to its parent, so a control inside a panel is measured from
// the panel's corner. A control without a widget yields an empty rectangle, which lets a polling
// condition stay false.
QRect Geometry(const TControl& control) {
  QWidget* widget = WidgetOf(control);
  return widget ? widget->geometry() : QRect();
}

}  // namespace

TEST(QtMainWindow, ShowsTheLayoutOfTheTables) {
  TRelaydesk desk;
  desk.Show();
  ASSERT_TRUE(ProcessUntil([&] { return OnScreen(desk); }));
  QWidget* window = WidgetOf(desk);
  EXPECT_EQ(window->windowTitle(), "Netferry Mailer 2.00 WinSock/95");
  // This is the client area: the model's outer size of 624 x 459 less a frame of 8 x 39.
  EXPECT_EQ(window->size(), QSize(616, 420));
  EXPECT_EQ(window->minimumSize(), QSize(616, 420));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(window->windowIcon().isNull());

  // The button column on the left, the receive side above the send side.
  EXPECT_EQ(Geometry(desk.ButtonPanel), QRect(0, 0, 63, 420));
  struct Button {
    const TButton& Control;
    int Top, Height;
    const char* Caption;
    const char* Hint;
  };
  for (const Button& b : {Button{desk.RunButton, 7, 24, "&Run", "Dial/Get/Send Now"},
                          Button{desk.StopGetButton, 57, 20, "- S&top", "Stop the get messages process"},
                          Button{desk.HangupButton, 167, 20, "&Hangup", "Hangup current connection or ALL connection"},
                          Button{desk.SetupButton, 240, 24, "&Setup", "Edit configuration (NETFERRY.INI)"},
                          Button{desk.ExitButton, 391, 24, "E&xit", "TERMINATE this program"}}) {
    // The cast gives null both for a missing widget and for one of another kind, so the assertion
    // covers both before the pointer is used.
    auto* button = dynamic_cast<QPushButton*>(WidgetOf(b.Control));
    ASSERT_NE(button, nullptr) << b.Caption;
    EXPECT_EQ(button->parentWidget(), WidgetOf(desk.ButtonPanel)) << b.Caption;
    EXPECT_EQ(button->geometry().top(), b.Top) << b.Caption;
    EXPECT_EQ(button->geometry().height(), b.Height) << b.Caption;
    EXPECT_EQ(button->geometry().width(), 55) << b.Caption;
    EXPECT_EQ(button->text(), b.Caption);
    EXPECT_EQ(button->toolTip(), b.Hint);
    EXPECT_TRUE(button->isVisible()) << b.Caption;
  }
  // QFontInfo tells the font Qt really found, not the one asked for, so a failed substitution
  // would show here.
  EXPECT_EQ(QFontInfo(WidgetOf(desk.SetupButton)->font()).pixelSize(), 12);
  EXPECT_EQ(QFontInfo(WidgetOf(desk.RunButton)->font()).pixelSize(), 13);
  EXPECT_EQ(QFontInfo(WidgetOf(desk.RunButton)->font()).family(), "Comic Neue");
  EXPECT_EQ(Geometry(desk.FidoImage), QRect(8, 189, 47, 49));
  EXPECT_FALSE(dynamic_cast<QLabel*>(WidgetOf(desk.FidoImage))->pixmap().isNull());

  // The rows fill the client area right of the button column: 616 - 63 = 553 wide, and downwards
  // 51 + 159 = 210, 210 + 51 = 261, 261 + 159 = 420.
  EXPECT_EQ(Geometry(desk.IncomingPanel), QRect(63, 0, 553, 51));
  EXPECT_EQ(Geometry(desk.GetActivity), QRect(63, 51, 553, 159));
  EXPECT_EQ(Geometry(desk.OutgoingPanel), QRect(63, 210, 553, 51));
  EXPECT_EQ(Geometry(desk.SendActivity), QRect(63, 261, 553, 159));

  // Labels and progress fields in their panels.
  EXPECT_EQ(WidgetOf(desk.GetProgressLabel)->parentWidget(), WidgetOf(desk.IncomingPanel));
  EXPECT_EQ(Geometry(desk.GetProgressLabel).topLeft(), QPoint(100, 4));
  EXPECT_EQ(dynamic_cast<QLabel*>(WidgetOf(desk.CurrentFileLabel))->text(), "Current file");
  EXPECT_EQ(Geometry(desk.CurrentFileLabel).topLeft(), QPoint(100, 27));
  EXPECT_EQ(WidgetOf(desk.TotalCPS)->parentWidget(), WidgetOf(desk.OutgoingPanel));
  // Measured inside OutgoingPanel: in the window the field starts at 63 + 455 = 518 across and 210
  // + 2 = 212 down.
  EXPECT_EQ(Geometry(desk.TotalCPS), QRect(455, 2, 41, 22));
  EXPECT_EQ(Geometry(desk.GetFilename), QRect(197, 26, 132, 22));
  EXPECT_EQ(Geometry(desk.WaitingNetwork), QRect(521, 30, 17, 17));
  auto* field = dynamic_cast<QLineEdit*>(WidgetOf(desk.GetTimeout));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_EQ(field->toolTip(), "Timeout in x seconds");
  EXPECT_EQ(field->palette().color(QPalette::Text), QColor(0, 0, 128));
  EXPECT_EQ(QFontInfo(field->font()).pixelSize(), 10);
  auto* memo = dynamic_cast<QPlainTextEdit*>(WidgetOf(desk.SendActivity));
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->palette().color(QPalette::Base), QColor(0, 0, 128));
  EXPECT_EQ(memo->palette().color(QPalette::Text), QColor(Qt::white));
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
}

TEST(QtMainWindow, FollowsTheResizingRuleUnderTheUsersDrag) {
  TRelaydesk desk;
  desk.Show();
  ASSERT_TRUE(ProcessUntil([&] { return OnScreen(desk); }));
  QWidget* window = WidgetOf(desk);

  // Wider but too low: the width is taken (outer size = client size plus
  // the frame), the height stays at the minimum.
  window->resize(792, 400);
  // The width follows the window, 792 - 63 = 729, while the height is held at 420, so the memo
  // keeps its 159. The outer size is then 792 + 8 = 800 by 420 + 39 = 459.
  ASSERT_TRUE(ProcessUntil([&] { return Geometry(desk.SendActivity) == QRect(63, 261, 729, 159); }));
  EXPECT_EQ(desk.Width(), 800);
  EXPECT_EQ(desk.Height(), 459);
  EXPECT_EQ(window->size(), QSize(792, 420));

  window->resize(792, 561);
  // The two panels keep their 51 each and the memos share the rest: (561 - 102) / 2 = 229, rounded
  // down. So the lower panel starts at 51 + 229 = 280 and the lower memo at 331, ending at 560,
  // one pixel short of the client height.
  ASSERT_TRUE(ProcessUntil([&] { return Geometry(desk.SendActivity) == QRect(63, 331, 729, 229); }));
  EXPECT_EQ(Geometry(desk.GetActivity), QRect(63, 51, 729, 229));
  EXPECT_EQ(Geometry(desk.OutgoingPanel), QRect(63, 280, 729, 51));
  EXPECT_EQ(Geometry(desk.IncomingPanel).width(), 729);
  EXPECT_EQ(desk.Width(), 800);
  EXPECT_EQ(desk.Height(), 600);

  window->resize(300, 200);
  // Both sides are under the minimum. The window's size and the layout are awaited apart, since
  // one may be in place before the other.
  ASSERT_TRUE(ProcessUntil([&] { return window->size() == QSize(616, 420); }));
  EXPECT_TRUE(ProcessUntil([&] { return Geometry(desk.SendActivity) == QRect(63, 261, 553, 159); }));
  EXPECT_EQ(desk.Width(), 624);
  EXPECT_EQ(desk.Height(), 459);
}

TEST(QtMainWindow, ProgressFieldsAndMemosWrittenByAWorkerAppear) {
  TRelaydesk desk;
  desk.Show();
  ASSERT_TRUE(ProcessUntil([&] { return OnScreen(desk); }));
  // The worker writes to the model only; the widgets are read on the window thread, in the
  // condition below. The lambda holds desk by reference, so the thread has to end before the form
  // goes out of scope.
  platform::HANDLE worker = platform::CreateThread([&] {
    desk.TotalFiles.SetText("3");
    desk.CurrentFilename.SetText("00000001.PKT");
    desk.WaitingNetwork.SetChecked(true);
    desk.SendActivity.Append("-- Message sent!");
    return 0u;
  });
  ASSERT_NE(worker, nullptr);
  // One condition holds the four values together because the writes may reach the widgets in
  // different rounds of the loop.
  EXPECT_TRUE(ProcessUntil([&] {
    auto* memo = dynamic_cast<QPlainTextEdit*>(WidgetOf(desk.SendActivity));
    return dynamic_cast<QLineEdit*>(WidgetOf(desk.TotalFiles))->text() == "3" &&
           dynamic_cast<QLineEdit*>(WidgetOf(desk.CurrentFilename))->text() == "00000001.PKT" &&
           dynamic_cast<QRadioButton*>(WidgetOf(desk.WaitingNetwork))->isChecked() &&
           memo->toPlainText() == "-- Message sent!";
  }));
  platform::WaitForSingleObject(worker, 5000);
  platform::CloseHandle(worker);
}

TEST(QtMainWindow, TheAboutWindowStaysAboveCentredWithItsCloseBoxOnly) {
  TAboutForm about;
  about.Show();
  ASSERT_TRUE(ProcessUntil([&] { return OnScreen(about); }));
  QWidget* window = WidgetOf(about);
  EXPECT_EQ(window->windowTitle(), "About");
  EXPECT_EQ(window->size(), QSize(610, 292));
  // Equal bounds are what make the window's size fixed in Qt.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(window->isModal());
  const TSize screen = ScreenSize();
  // Centring goes by the outer size, 610 + 8 = 618 by 292 + 39 = 331, not by the client size.
  EXPECT_EQ(window->pos(), QPoint((screen.Width - 618) / 2, (screen.Height - 331) / 2));

  auto* title = dynamic_cast<QLabel*>(WidgetOf(about.AboutOverskrift));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Netferry Mailer ");
  const QFontInfo font(title->font());
  EXPECT_EQ(font.family(), "Comic Neue");
  EXPECT_EQ(font.pixelSize(), 34);
  EXPECT_TRUE(font.bold());
  EXPECT_TRUE(font.italic());
  EXPECT_EQ(Geometry(about.AboutImage), QRect(17, 25, 106, 134));
  EXPECT_FALSE(dynamic_cast<QLabel*>(WidgetOf(about.AboutImage))->pixmap().isNull());
  EXPECT_EQ(Geometry(about.Bevel1).top(), 181);

  // Its close box hides it; it lives on for the next time.
  window->close();
  // The model knows at once that the form is hidden, while the widget's own state is awaited. The
  // widget has to survive its closing, as window is used again after it.
  EXPECT_FALSE(about.Visible());
  EXPECT_TRUE(ProcessUntil([&] { return !window->isVisible(); }));
  about.Show();
  EXPECT_TRUE(ProcessUntil([&] { return OnScreen(about); }));
}

// The close box skips the Exit button's handling: the program's loop ends,
// but the window position is not saved.
TEST(QtMainWindowDeathTest, TheCloseBoxEndsTheProgramWithoutSavingThePosition) {
  // This style runs the test binary anew for the child process, so the child sets up its own Qt
  // application instead of inheriting a forked copy of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict travels in the exit status: 0 only if the loop ended in time and the folder stayed
  // empty. The program folder is set before the form exists, so a position file would land there,
  // and the form is destroyed before the listing, so a save at its end would count too.
  EXPECT_EXIT(
      {
        fixtures::TTempDir dir;
        platform::Settings().ProgramDir = dir.Path();
        bool ended = false;
        {
          TRelaydesk desk;
          Application().SetMainForm(&desk);
          desk.Show();
          ProcessUntil([&] { return OnScreen(desk); });
          WidgetOf(desk)->close();
          ended = ProcessUntil([] { return Application().Terminated(); });
          Application().SetMainForm(nullptr);
        }
        std::_Exit(ended && fixtures::ListNames(dir.Path()).empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
