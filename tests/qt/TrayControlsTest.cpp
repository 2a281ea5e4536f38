// The control kinds of the tray tool and its installer under the Qt
// renderer: frames, check boxes, option buttons, text boxes, word-wrapped
// labels, the borderless tool window, the tray icon and the pop-up menu;
// and the two programs' real windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "haltbox/Form1.h"
#include "platform/forms/Controls.h"
#include "platform/forms/Tray.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/runtime/Settings.h"
#include "setup/Setup.h"
#include "tests/fixtures/TempDir.h"
#include "tests/qt/QtFixture.h"

using namespace platform::forms;
using qttest::ProcessUntil;
using qttest::ShowAndWait;
using qttest::WidgetAs;

namespace {

// Drives the Qt widgets behind the model's controls from both sides. A test builds a form, a tray
// icon or a menu in the model, lets the widgets come up, finds them through WidgetAs or WidgetOf
// and sends them clicks, keys or signals. What the user does in a widget is expected in the model
// at once, while a change made in the model is awaited in the widget with ProcessUntil. This form
// is the common fixture; the last two tests use the programs' own forms, with their registry
// folder set to a temporary one first.
struct TBoxForm : TForm {
  TBoxForm() : TForm("BoxForm") {
    SetCaption("Boxes");
    SetBounds(50, 50, 300, 240);
    Frame.SetBounds(8, 8, 270, 150);
    Frame.SetCaption("Installation");
    Option1.SetBounds(8, 20, 100, 20);
    Option1.SetCaption("English");
    Option2.SetBounds(120, 20, 100, 20);
    Option2.SetCaption("Deutsch");
    Option1.SetChecked(true);
    Check.SetBounds(8, 44, 200, 20);
    Check.SetCaption("Make it automatically run");
    Text.SetBounds(8, 70, 250, 22);
    Text.SetText("C:\\haltbox\\");
    Wrapped.SetBounds(8, 96, 100, 50);
    Wrapped.SetWordWrap(true);
    Wrapped.SetCaption("A caption long enough to need a second line");
    SetActiveControl(&Text);
  }
  // Members are built in this order and destroyed in reverse, so Frame is there before the
  // controls that name it as parent and outlives them.
  TFrame Frame{this, "Frame"};
  TOptionButton Option1{&Frame, "Option1"};
  TOptionButton Option2{&Frame, "Option2"};
  TCheckBox Check{&Frame, "Check"};
  TTextBox Text{&Frame, "Text"};
  TLabel Wrapped{&Frame, "Wrapped"};
};

TEST(QtTrayControls, FramesHoldTheirControlsAndInputReachesTheModel) {
  TBoxForm form;
  int clicks = 0;
  form.Check.OnClick = [&](TCheckBox&) { ++clicks; };
  ASSERT_TRUE(ShowAndWait(form));
  // The text box has the focus when the window comes.
  auto* text = WidgetAs<QLineEdit>(form.Text);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(ProcessUntil([&] { return text->hasFocus(); }));
  auto* frame = WidgetAs<QGroupBox>(form.Frame);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->title(), "Installation");
  auto* check = WidgetAs<QCheckBox>(form.Check);
  ASSERT_NE(check, nullptr);
  // The model's parent becomes the Qt parent too: a control given &Frame has its widget inside the
  // group box, not directly on the window.
  EXPECT_EQ(check->parentWidget(), frame);
  EXPECT_EQ(check->text(), "Make it automatically run");
  EXPECT_FALSE(check->isChecked());
  EXPECT_TRUE(WidgetAs<QLabel>(form.Wrapped)->wordWrap());

  QTest::mouseClick(check, Qt::LeftButton);
  EXPECT_TRUE(form.Check.Checked());
  // Counted before SetChecked below, so the test leaves open whether a change from code raises
  // OnClick as well.
  EXPECT_EQ(clicks, 1);
  form.Check.SetChecked(false);  // the model leads
  EXPECT_TRUE(ProcessUntil([&] { return !check->isChecked(); }));

  auto* second = WidgetAs<QRadioButton>(form.Option2);
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_TRUE(form.Option2.Checked());
  EXPECT_FALSE(form.Option1.Checked());
  // The model clears Option1 at once, but its widget follows only when the event loop runs, hence
  // the wait.
  EXPECT_TRUE(ProcessUntil([&] { return !WidgetAs<QRadioButton>(form.Option1)->isChecked(); }));

  // Typing is the model's text at once.
  text->selectAll();
  // The old text is selected, so the first key replaces it; otherwise the result would still
  // contain C:\haltbox\.
  QTest::keyClicks(text, "D:\\tools");
  EXPECT_EQ(form.Text.Text(), "D:\\tools");
}

TEST(QtTrayControls, ABorderlessToolWindowStaysOutOfTheTaskBar) {
  TBoxForm form;
  form.SetBorderStyle(bsNone);
  form.SetShowInTaskBar(false);
  ASSERT_TRUE(ShowAndWait(form));
  const Qt::WindowFlags flags = WidgetOf(form)->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  // The window type is a value spread over several bits, so it is masked and compared whole.
  // testFlag(Qt::Tool) would also accept Qt::SplashScreen, whose bits include those of Qt::Tool.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
}

TEST(QtTrayControls, TheTrayIconShowsTheRecordAndItsEventsReachTheWindow) {
  TBoxForm form;
  std::vector<int> moves;
  form.OnMouseMove = [&](TForm&, int x, int) { moves.push_back(x); };
  TNotifyIconData record;
  // Window and Id together name the icon: FindTrayIcon looks it up by this pair, and the modify
  // and delete calls below reuse it.
  record.Window = form.WindowHandle();
  record.Id = 1;
  // Flags says which of the fields CallbackMessage, Icon and Tip are filled in.
  record.Flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  // With the mouse move as callback message, the icon's events arrive in the form's OnMouseMove,
  // although the form is never shown.
  record.CallbackMessage = WM_MOUSEMOVE;
  record.Icon = IconHandle("haltbox");
  record.Tip = "Haltbox";
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, NotifyIconBytes(record).data()));
  TTrayIcon* icon = FindTrayIcon(form.WindowHandle(), 1);
  ASSERT_NE(icon, nullptr);
  SyncWidgets();
  QWidget* holder = WidgetOf(*icon);
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(holder->isVisible());  // the form's window is hidden, the icon is not
  // A QPointer turns null when its object is destroyed, which is how the end of the test sees that
  // the icon has gone.
  QPointer<QSystemTrayIcon> tray = holder->findChild<QSystemTrayIcon*>();
  ASSERT_FALSE(tray.isNull());
  EXPECT_EQ(tray->toolTip(), "Haltbox");
  EXPECT_FALSE(tray->icon().isNull());
  EXPECT_TRUE(tray->isVisible());

  emit tray->activated(QSystemTrayIcon::DoubleClick);
  emit tray->activated(QSystemTrayIcon::Context);
  emit tray->activated(QSystemTrayIcon::Trigger);
  const int t = TForm::TwipsPerPixel;
  // Three signals make five moves, in this order. Each x is an event number times TwipsPerPixel,
  // so a handler has to divide by that factor to get, say, 515 back.
  EXPECT_EQ(moves, (std::vector<int>{515 * t, 516 * t, 517 * t, 513 * t, 514 * t}));

  record.Tip = "Changed";
  ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, NotifyIconBytes(record).data()));
  EXPECT_TRUE(ProcessUntil([&] { return tray->toolTip() == "Changed"; }));
  ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, NotifyIconBytes(record).data()));
  EXPECT_TRUE(ProcessUntil([&] { return tray.isNull(); }));
  // The first delete took the icon away, so the pair of window and id matches nothing and the call
  // reports failure.
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, NotifyIconBytes(record).data()));
}

TEST(QtTrayControls, ThePopupMenuShowsItsItemsAndRunsTheChosenOne) {
  TPopupMenu menu("mnuSystemtray", "Nothing");
  std::vector<int> clicked;
  for (const char* caption : {"Start &automatically", "-", "&Exit Haltbox"}) {
    // Index counts the separator as well: the captions get 0, 1 and 2, so the exit item reports 2.
    menu.Add(caption).OnClick = [&](TMenuItem& item) { clicked.push_back(item.Index()); };
  }
  menu.Item(0).SetChecked(true);
  QStringList shown;
  bool checked = false;
  QTimer chooser;
  // Popup returns only after the menu has closed, so the choice has to come from a timer that is
  // started beforehand and fires while the menu is up.
  QObject::connect(&chooser, &QTimer::timeout, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // The menu may not be up at the first tick; the timer then simply tries again 10 ms later.
    if (!popup) return;
    chooser.stop();
    for (QAction* action : popup->actions()) shown << (action->isSeparator() ? "-" : action->text());
    checked = popup->actions().at(0)->isChecked();
    popup->setActiveAction(popup->actions().at(2));
    QTest::keyClick(popup, Qt::Key_Return);
  });
  chooser.start(10);
  menu.Popup();
  EXPECT_EQ(shown, (QStringList{"Start &automatically", "-", "&Exit Haltbox"}));
  EXPECT_TRUE(checked);
  EXPECT_EQ(clicked, std::vector<int>{2});
}

TEST(QtTrayControls, TheProgramsWindowsAreBuiltOfTheseControls) {
  fixtures::TTempDir dir;
  // Set before the forms are built, so that what they do with the registry lands in the temporary
  // folder.
  platform::Settings().RegistryDir = dir / "reg";
  TForm1 halt;
  ASSERT_TRUE(ShowAndWait(halt));
  EXPECT_TRUE(WidgetOf(halt)->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(WidgetAs<QGroupBox>(*halt.HelpFrame)->title(), "Help");
  EXPECT_EQ(WidgetAs<QGroupBox>(*halt.CommandLineFrame)->title(), "CommandLine Options");
  EXPECT_EQ(WidgetAs<QGroupBox>(*halt.SourceFrame)->title(), "SourceCode");
  QTest::mouseClick(WidgetOf(*halt.Command1), Qt::LeftButton);
  // The click hides the form in the model at once; its window disappears when the event loop next
  // runs.
  EXPECT_FALSE(halt.Visible());
  EXPECT_TRUE(ProcessUntil([&] { return !WidgetOf(halt)->isVisible(); }));

  TSetupForm setup;
  ASSERT_TRUE(ShowAndWait(setup));
  EXPECT_EQ(WidgetOf(setup)->windowTitle(), "Haltbox - Installation");
  EXPECT_EQ(WidgetAs<QLineEdit>(*setup.Text1)->text(), "C:\\haltbox\\");
  EXPECT_TRUE(WidgetAs<QRadioButton>(*setup.Option1)->isChecked());
  EXPECT_EQ(WidgetOf(*setup.Command1)->parentWidget(), WidgetOf(*setup.InstallFrame));
}

TEST(QtTrayControls, TheTrayToolsMenuFromItsIconReachesTheRecorder) {
  fixtures::TTempDir dir;
  platform::Settings().RegistryDir = dir / "reg";
  // The shutdown request chosen below is expected as a line in this file.
  platform::Settings().PowerLog = dir / "power.log";
  TForm1 halt;
  Form1 = &halt;
  halt.AddTrayIcon();
  TTrayIcon* icon = FindTrayIcon(halt.WindowHandle(), 1);
  ASSERT_NE(icon, nullptr);
  SyncWidgets();
  QPointer<QSystemTrayIcon> tray = WidgetOf(*icon)->findChild<QSystemTrayIcon*>();
  ASSERT_FALSE(tray.isNull());
  QStringList shown;
  QTimer chooser;
  QObject::connect(&chooser, &QTimer::timeout, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!popup) return;
    chooser.stop();
    for (QAction* action : popup->actions()) shown << (action->isSeparator() ? "-" : action->text());
    // While the menu is up, the icon's events are ignored.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    // Position 8 is the last of the nine entries, separators included.
    popup->setActiveAction(popup->actions().at(8));
    QTest::keyClick(popup, Qt::Key_Return);
  });
  chooser.start(10);
  // The signal's handler runs the whole menu, so the choice is already carried out when emit
  // returns and the checks can follow directly.
  emit tray->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(shown.size(), 9);
  EXPECT_EQ(shown.value(8), "&Shutdown Win95");
  // Still hidden, so the double click sent while the menu was up did not bring the window forward.
  EXPECT_FALSE(halt.Visible());
  EXPECT_EQ(dir.Read("power.log"), "ExitWindowsEx 1 0\n");
  EXPECT_TRUE(Application().Terminated());
  EXPECT_TRUE(ProcessUntil([&] { return tray.isNull(); }));  // the icon went with the unload
  // Cleared before halt goes out of scope, as the global would otherwise point at a destroyed
  // form.
  Form1 = nullptr;
}

}  // namespace
