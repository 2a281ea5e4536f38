// The Qt renderer over small forms of every control kind: what the model
// says appears in the widgets, what the user does reaches the model, and
// worker threads' writes appear without them touching Qt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/forms/Controls.h"
#include "platform/forms/Memo.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/messages/Messages.h"
#include "platform/threads/Threads.h"
#include "tests/qt/QtFixture.h"

using namespace platform::forms;
using qttest::OnScreen;
using qttest::ProcessUntil;
using qttest::ShowAndWait;
using qttest::WidgetAs;

namespace {

// One control of each kind the windows use, laid out like a strip of the
// main window.
struct TTestForm : TForm {
  // The members below are built, with their parents set, before this body runs, so it can
  // configure them freely. The form's bounds are outer ones: 400 x 300 leaves a client area of 392
  // x 261, which is why Panel and Memo are 392 wide.
  TTestForm() : TForm("TestForm") {
    SetCaption("Test window");
    SetBounds(100, 80, 400, 300);
    SetFont(TFont{"Comic Sans MS", 13, clSilver});
    SetBorderIcons(biSystemMenu | biMinimize);
    SetIcon("netferry");
    Panel.SetBounds(0, 0, 392, 60);
    Button.SetBounds(4, 7, 55, 24);
    Button.SetCaption("&Run");
    Button.SetHint("Dial/Get/Send Now");
    Button.SetShowHint(true);
    Label.SetBounds(100, 4, 90, 20);
    Label.SetCaption("Progress");
    Label.SetFont(TFont{"Comic Sans MS", 13, clBlack});
    Field.SetBounds(197, 2, 60, 22);
    Field.SetReadOnly(true);
    Field.SetTabStop(false);
    Field.SetColor(clMenu);
    Field.SetFont(TFont{"Comic Sans MS", 10, clNavy});
    Field.SetHint("Total files to send");
    Field.SetShowHint(true);
    Radio.SetBounds(300, 30, 17, 17);
    Picture.SetBounds(330, 4, 47, 49);
    Picture.SetPicture("fido");
    Memo.SetBounds(0, 60, 392, 150);
    Memo.SetColor(clNavy);
    Memo.SetFont(TFont{"Comic Sans MS", 13, clWhite});
    Memo.SetScrollBars(ssVertical);
    Memo.SetWordWrap(false);
    Memo.SetTabStop(false);
    Memo.SetReadOnly(true);
  }
  // Panel stands before the controls that take its address as their parent; members are built in
  // this order and destroyed in reverse, so the children go first.
  TPanel Panel{this, "Panel"};
  TButton Button{&Panel, "Button"};
  TLabel Label{&Panel, "Label"};
  TEdit Field{&Panel, "Field"};
  TRadioButton Radio{&Panel, "Radio"};
  TImage Picture{&Panel, "Picture"};
  TMemo Memo{this, "Memo"};
};

// An empty memo gives a list of one empty string, since splitting an empty text yields one part.
QStringList ShownLines(const TMemo& memo) {
  auto* edit = WidgetAs<QPlainTextEdit>(memo);
  return edit ? edit->toPlainText().split(QLatin1Char('\n')) : QStringList();
}

// Paragraphs of the memo widget (an empty one has one).
int ShownLineCount(const TMemo& memo) {
  // Counts paragraphs without copying the text, which keeps polling cheap on a memo of thousands
  // of lines.
  auto* edit = WidgetAs<QPlainTextEdit>(memo);
  return edit ? edit->document()->blockCount() : 0;
}

// Runs body on a thread of the platform layer; the window thread's loop
// keeps running while it waits for its end.
void OnWorker(const std::function<void()>& body) {
  // The lambda holds body by reference, so this function must not return while the thread is still
  // running it.
  platform::HANDLE thread = platform::CreateThread([&] {
    body();
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  // A plain join would not do: the message box test below needs this wait to run the loop, or the
  // box could not be shown and answered while the worker stands in its call.
  EXPECT_EQ(platform::WaitForSingleObject(thread, 20000), platform::WAIT_OBJECT_0);
  platform::CloseHandle(thread);
}

}  // namespace

TEST(QtRenderer, IsChosenWithTheOffscreenPlatformAndAFormStaysUp) {
  EXPECT_TRUE(qttest::WantedAtStart());
  ASSERT_NE(qttest::Choice(), nullptr);
  ASSERT_TRUE(qttest::Choice()->Windowed());
  EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  EXPECT_EQ(ScreenSize().Width, screen.width());
  EXPECT_EQ(ScreenSize().Height, screen.height());

  TTestForm form;
  ASSERT_TRUE(ShowAndWait(form));
  qttest::ProcessFor(300);
  EXPECT_TRUE(OnScreen(form));
  EXPECT_TRUE(form.Visible());
  EXPECT_FALSE(Application().Terminated());
  form.Hide();
  EXPECT_TRUE(ProcessUntil([&] { return !WidgetOf(form)->isVisible(); }));
}

TEST(QtRenderer, WidgetsShowTheModel) {
  TTestForm form;
  ASSERT_TRUE(ShowAndWait(form));
  QWidget* window = WidgetOf(form);
  EXPECT_EQ(window->windowTitle(), "Test window");
  EXPECT_EQ(window->pos(), QPoint(100, 80));
  EXPECT_EQ(window->size(), QSize(400 - TForm::FrameWidth, 300 - TForm::FrameHeight));
  EXPECT_FALSE(window->windowIcon().isNull());

  auto* button = WidgetAs<QPushButton>(form.Button);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->parentWidget(), WidgetOf(form.Panel));
  EXPECT_EQ(button->geometry(), QRect(4, 7, 55, 24));
  // The ampersand stays in the button's text because Qt derives the Alt+R shortcut from it.
  EXPECT_EQ(button->text(), "&Run");
  EXPECT_EQ(QKeySequence::mnemonic(button->text()), QKeySequence(Qt::ALT | Qt::Key_R));
  EXPECT_EQ(button->toolTip(), "Dial/Get/Send Now");

  auto* label = WidgetAs<QLabel>(form.Label);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Progress");
  EXPECT_EQ(QFontInfo(label->font()).family(), "Comic Neue");
  EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 13);
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::black));

  auto* field = WidgetAs<QLineEdit>(form.Field);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->geometry(), QRect(197, 2, 60, 22));
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_EQ(field->focusPolicy(), Qt::ClickFocus);
  EXPECT_EQ(QFontInfo(field->font()).pixelSize(), 10);
  EXPECT_EQ(field->palette().color(QPalette::Text), QColor(0, 0, 128));
  // clMenu is a system colour, so the expected value comes from Qt's palette and not from fixed
  // numbers.
  EXPECT_EQ(field->palette().color(QPalette::Base), QGuiApplication::palette().color(QPalette::Window));
  EXPECT_EQ(field->toolTip(), "Total files to send");

  auto* memo = WidgetAs<QPlainTextEdit>(form.Memo);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->palette().color(QPalette::Base), QColor(0, 0, 128));
  EXPECT_EQ(memo->palette().color(QPalette::Text), QColor(Qt::white));
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->focusPolicy(), Qt::ClickFocus);

  auto* picture = WidgetAs<QLabel>(form.Picture);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixmap().deviceIndependentSize().toSize(), QSize(47, 49));

  // Later changes follow, from the window thread as from others.
  form.Label.SetCaption("&Files && more");
  form.Button.SetEnabled(false);
  form.Radio.SetChecked(true);
  form.Field.SetVisible(false);
  form.Field.SetText("42");
  // The label drops the single ampersand of "&Files && more" and shows the doubled one as one. The
  // field's new text must arrive although the field was hidden before it was written.
  EXPECT_TRUE(ProcessUntil([&] {
    return label->text() == "Files & more" && !button->isEnabled() && WidgetAs<QRadioButton>(form.Radio)->isChecked() &&
           !field->isVisible() && field->text() == "42";
  }));
  form.Button.SetEnabled(true);
  form.Field.SetVisible(true);
  EXPECT_TRUE(ProcessUntil([&] { return button->isEnabled() && field->isVisible(); }));
}

TEST(QtRenderer, FontsTheSystemLacksFallBack) {
  TTestForm form;
  form.Label.SetFont(TFont{"Arial", 13, clBlack});
  form.Field.SetFont(TFont{"Comic Sans MS", 34, clBlack, true, true});
  ASSERT_TRUE(ShowAndWait(form));
  const QFontInfo arial(WidgetOf(form.Label)->font());
  EXPECT_FALSE(arial.fixedPitch());
  // Which family stands in depends on the fonts installed, so one of several proportional ones
  // will do.
  EXPECT_TRUE(QStringList({"Arial", "Liberation Sans", "Arimo", "DejaVu Sans", "FreeSans"}).contains(arial.family()))
      << arial.family().toStdString();
  const QFontInfo title(WidgetOf(form.Field)->font());
  EXPECT_EQ(title.family(), "Comic Neue");
  EXPECT_TRUE(title.bold());
  EXPECT_TRUE(title.italic());
  EXPECT_EQ(title.pixelSize(), 34);
}

TEST(QtRenderer, ClickingAButtonRunsItsHandlerOnTheWindowThread) {
  TTestForm form;
  int clicks = 0;
  std::thread::id handlerThread;
  form.Button.OnClick = [&](TButton&) {
    ++clicks;
    handlerThread = std::this_thread::get_id();
    form.Memo.Append("-- clicked " + std::to_string(clicks));
  };
  ASSERT_TRUE(ShowAndWait(form));
  // The click is delivered within this call, so the counter can be checked right away; the memo's
  // widget catches up only through the loop.
  QTest::mouseClick(WidgetOf(form.Button), Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_TRUE(ProcessUntil([&] { return ShownLines(form.Memo) == QStringList{"-- clicked 1"}; }));

  // The accelerator of "&Run" clicks it too.
  QWidget* window = WidgetOf(form);
  // Accelerators work only in the active window, so activation is awaited before the key is sent.
  window->activateWindow();
  ASSERT_TRUE(ProcessUntil([&] { return window->isActiveWindow(); }));
  // The key goes to the window, not to the button, so it reaches the button only as its
  // accelerator.
  QTest::keyClick(window->windowHandle(), Qt::Key_R, Qt::AltModifier);
  // The button shows itself pressed for a moment, then clicks.
  EXPECT_TRUE(ProcessUntil([&] { return clicks == 2 && ShownLines(form.Memo).size() == 2; }));

  // A button the model disabled does nothing, even before its widget
  // learnt of it.
  form.Button.SetEnabled(false);
  // The widget is clicked with no loop run in between, so it may still be enabled; in that case
  // the model's own state has to keep the handler from running.
  static_cast<QPushButton*>(WidgetOf(form.Button))->click();
  EXPECT_EQ(clicks, 2);
}

TEST(QtRenderer, AnExceptionFromAHandlerGoesToTheErrorDialogAndTheProgramGoesOn) {
  Application().SetTitle("Netferry Mailer");
  TTestForm form;
  bool fail = true;
  int runs = 0;
  form.Button.OnClick = [&](TButton&) {
    ++runs;
    if (fail) throw std::runtime_error("'12x' is not a valid integer value");
    form.Memo.Append("-- went on");
  };
  ASSERT_TRUE(ShowAndWait(form));
  // Has to be in place before the click: the error box opens inside that call, which returns only
  // once the box is answered.
  qttest::TBoxAnswerer answerer(IDOK);
  QTest::mouseClick(WidgetOf(form.Button), Qt::LeftButton);
  ASSERT_EQ(answerer.Seen.size(), 1u);
  EXPECT_EQ(answerer.Seen[0].Title, "Netferry Mailer");
  EXPECT_EQ(answerer.Seen[0].Text, "'12x' is not a valid integer value");
  EXPECT_EQ(answerer.Seen[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(answerer.Seen[0].Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

  // The handler reads fail by reference, so the same handler now succeeds; the box count at the
  // end shows that no second dialog came up.
  fail = false;
  QTest::mouseClick(WidgetOf(form.Button), Qt::LeftButton);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(ProcessUntil([&] { return ShownLines(form.Memo) == QStringList{"-- went on"}; }));
  EXPECT_EQ(answerer.Seen.size(), 1u);
}

TEST(QtRenderer, WritesFromAWorkerThreadAppear) {
  TTestForm form;
  ASSERT_TRUE(ShowAndWait(form));
  OnWorker([&] {
    form.Field.SetText("12345");
    form.Radio.SetChecked(true);
    for (int i = 0; i < 5000; ++i) form.Memo.Append("--   line " + std::to_string(i));
  });
  auto* field = WidgetAs<QLineEdit>(form.Field);
  EXPECT_TRUE(ProcessUntil([&] {
    return field->text() == "12345" && WidgetAs<QRadioButton>(form.Radio)->isChecked() && ShownLineCount(form.Memo) == 5000;
  }));
  const QStringList lines = ShownLines(form.Memo);
  ASSERT_EQ(lines.size(), 5000);
  // ASSERT ends the test at the first wrong line instead of reporting up to 5000 of them. The
  // check proves order as well as content.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(lines[i], QString("--   line %1").arg(i));

  // A clear amid a flood: only the lines after it remain, however far the
  // window was behind.
  OnWorker([&] {
    for (int i = 0; i < 5000; ++i) form.Memo.Append("-- old " + std::to_string(i));
    form.Memo.Clear();
    form.Memo.Append("-- Scanning outbound....");
    form.Memo.Append("-- Done");
  });
  EXPECT_TRUE(ProcessUntil([&] { return ShownLines(form.Memo) == QStringList({"-- Scanning outbound....", "-- Done"}); }));
  // Gives a late old line the chance to turn up, which the condition above could have been met too
  // early to see.
  qttest::ProcessFor(50);
  EXPECT_EQ(ShownLines(form.Memo), QStringList({"-- Scanning outbound....", "-- Done"}));
}

TEST(QtRenderer, AWorkersChangeAppearsWhileAHandlerWaits) {
  TTestForm form;
  ASSERT_TRUE(ShowAndWait(form));
  bool seenDuringHandler = false;
  // The handler holds the window thread, so the change can reach the field only if the waiting
  // itself runs the updates.
  form.Button.OnClick = [&](TButton&) {
    platform::HANDLE worker = platform::CreateThread([&] {
      form.Field.SetText("5");
      return 0u;
    });
    // A handler's wait keeps the window in step, as its rounds of sleeps
    // and message processing do.
    for (int round = 0; round < 500 && !seenDuringHandler; ++round) {
      // Up to 500 rounds of 10 ms, about five seconds. This must be the platform layer's Sleep; a
      // bare thread sleep would leave the widget as it was.
      platform::Sleep(10);
      seenDuringHandler = WidgetAs<QLineEdit>(form.Field)->text() == "5";
    }
    platform::WaitForSingleObject(worker, 5000);
    platform::CloseHandle(worker);
  };
  QTest::mouseClick(WidgetOf(form.Button), Qt::LeftButton);
  EXPECT_TRUE(seenDuringHandler);
}

TEST(QtRenderer, MemoLinesKeepTheirPlaceAndBytes) {
  TTestForm form;
  // The lines are written before the window is shown, so the widget must pick up what the memo
  // already holds. The empty line counts too: it is the first of the five.
  form.Memo.Append("");
  form.Memo.Append("-- Scanning outbound....");
  form.Memo.Append("caf\xe9 cr\xe8me");      // Latin-1 bytes
  form.Memo.Append("caf\xc3\xa9");           // UTF-8
  // Breaks inside a line are shown as spaces, so one Append stays one paragraph and the widget's
  // line numbers keep matching the model's.
  form.Memo.Append("one\rtwo\nthree");
  ASSERT_TRUE(ShowAndWait(form));
  EXPECT_TRUE(ProcessUntil([&] { return ShownLineCount(form.Memo) == 5; }));
  EXPECT_EQ(ShownLines(form.Memo), (QStringList{"", "-- Scanning outbound....", QString::fromUtf8("café crème"),
                                                QString::fromUtf8("café"), "one two three"}));
}

TEST(QtRenderer, MemoFollowsNewLinesUnlessTheUserScrolledBack) {
  TTestForm form;
  ASSERT_TRUE(ShowAndWait(form));
  for (int i = 0; i < 300; ++i) form.Memo.Append("-- line " + std::to_string(i));
  auto* edit = WidgetAs<QPlainTextEdit>(form.Memo);
  QScrollBar* bar = edit->verticalScrollBar();
  ASSERT_TRUE(ProcessUntil([&] { return ShownLineCount(form.Memo) == 300; }));
  // Makes sure the lines overflow the view; with a maximum of 0 the position checks would pass
  // without any scrolling.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  bar->setValue(0);  // the user reads from the top
  for (int i = 0; i < 50; ++i) form.Memo.Append("-- more " + std::to_string(i));
  ASSERT_TRUE(ProcessUntil([&] { return ShownLineCount(form.Memo) == 350; }));
  EXPECT_EQ(bar->value(), 0);

  // Back at the end, the view follows again: the user's scrolling only suspends it.
  bar->setValue(bar->maximum());
  form.Memo.Append("-- Done");
  ASSERT_TRUE(ProcessUntil([&] { return ShownLineCount(form.Memo) == 351; }));
  EXPECT_EQ(bar->value(), bar->maximum());
}

namespace {

// The main window's rule: never smaller than 624 x 459; the panel spans
// the width less the button column.
struct TSnappingForm : TTestForm {
  // With minimumToo the form has a minimum size as well; without it, OnResize alone has to bring
  // the size back.
  explicit TSnappingForm(bool minimumToo) {
    if (minimumToo) SetMinSize(624, 459);
    OnResize = [this](TForm&) {
      ++Resizes;
      // The setters are called only while a side is too small, so if they run this rule again, it
      // finds nothing left to correct and the nesting ends.
      if (Width() < 624) SetWidth(624);
      if (Height() < 459) SetHeight(459);
      // 71 is the frame's 8 plus the button column's 63: at an outer width of 800 the panel gets
      // 729.
      Panel.SetWidth(Width() - 71);
    };
    SetBounds(50, 40, 624, 459);
  }
  int Resizes = 0;
};

}  // namespace

TEST(QtRenderer, AUserResizeBelowTheMinimumSnapsBack) {
  for (const bool minimumToo : {true, false}) {
    SCOPED_TRACE(minimumToo ? "with a minimum size" : "resize rule alone");
    TSnappingForm form(minimumToo);
    ASSERT_TRUE(ShowAndWait(form));
    QWidget* window = WidgetOf(form);
    ASSERT_EQ(window->size(), QSize(616, 420));

    // With a minimum on the widget, Qt bounds this request by itself; without one the widget
    // really shrinks and the model has to push it back to 616 x 420, which is 624 x 459 outside.
    window->resize(300, 200);  // as a drag would
    EXPECT_TRUE(ProcessUntil([&] { return window->size() == QSize(616, 420); }));
    EXPECT_EQ(form.Width(), 624);
    EXPECT_EQ(form.Height(), 459);

    const int before = form.Resizes;
    window->resize(792, 561);
    EXPECT_TRUE(ProcessUntil([&] { return WidgetOf(form.Panel)->width() == 729; }));
    EXPECT_EQ(form.Width(), 800);
    EXPECT_EQ(form.Height(), 600);
    EXPECT_GT(form.Resizes, before);
    EXPECT_EQ(window->size(), QSize(792, 561));
  }
}

TEST(QtRenderer, AWindowHasOnlyTheBoxesItAsksFor) {
  TTestForm main;
  ASSERT_TRUE(ShowAndWait(main));
  const Qt::WindowFlags flags = WidgetOf(main)->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
}

TEST(QtRenderer, AnAboutStyleWindowShownByAWorkerIsCentredOnTopAndNotModal) {
  TForm about("AboutForm");
  about.SetCaption("About");
  about.SetBorderStyle(bsSingle);
  about.SetBorderIcons(biSystemMenu);
  about.SetStayOnTop(true);
  about.SetPosition(poScreenCenter);
  about.SetClientSize(610, 292);
  TLabel title(&about, "AboutOverskrift");
  title.SetBounds(144, 20, 440, 48);
  title.SetCaption("Netferry Mailer ");

  // Qt widgets may be made only on the window thread, so the worker's call changes the model and
  // the window comes up as that thread runs its loop.
  OnWorker([&] { about.Show(); });
  ASSERT_TRUE(ProcessUntil([&] { return OnScreen(about); }));
  QWidget* window = WidgetOf(about);
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(window->minimumSize(), QSize(610, 292));
  EXPECT_EQ(window->maximumSize(), QSize(610, 292));
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  EXPECT_EQ(window->pos(), QPoint((screen.width() - 618) / 2, (screen.height() - 331) / 2));
  EXPECT_FALSE(window->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(QtRenderer, TheCloseBoxRunsTheFormsClose) {
  TTestForm form;
  int closes = 0;
  form.OnClose = [&](TForm&) { ++closes; };
  ASSERT_TRUE(ShowAndWait(form));
  // The close event is handled within this call, so OnClose and the model's state can be checked
  // without running the loop; the hiding of the widget is awaited.
  WidgetOf(form)->close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(form.Visible());
  EXPECT_TRUE(ProcessUntil([&] { return !WidgetOf(form)->isVisible(); }));
  EXPECT_FALSE(Application().Terminated());  // not the main form
}

TEST(QtRendererDeathTest, ClosingTheMainWindowEndsTheMessageLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status: 0 only if the application was terminated within the
  // limit and the form is hidden. A process of its own keeps the termination away from the other
  // tests.
  EXPECT_EXIT(
      {
        TTestForm form;
        Application().SetMainForm(&form);
        form.Show();
        ProcessUntil([&] { return OnScreen(form); });
        WidgetOf(form)->close();
        // The program's loop: it ends once the application is terminated.
        const bool ended = ProcessUntil([] { return Application().Terminated(); });
        std::_Exit(ended && !form.Visible() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QtRenderer, MessageBoxFromAWorkerWaitsForTheAnswer) {
  qttest::TBoxAnswerer answerer(IDNO);
  // Atomic because the worker writes it while the window thread reads it in OnBox.
  std::atomic<bool> returned{false};
  // Starts as true so that the check fails if OnBox is not called.
  bool returnedBeforeShown = true;
  answerer.OnBox = [&](const qttest::TBoxAnswerer::TBox&) { returnedBeforeShown = returned.load(); };
  int answer = 0;
  OnWorker([&] {
    answer = MessageBox("Netferry Mailer", "Hangup ALL connections?", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    returned = true;
  });
  EXPECT_EQ(answer, IDNO);
  ASSERT_EQ(answerer.Seen.size(), 1u);
  EXPECT_FALSE(returnedBeforeShown);
  EXPECT_EQ(answerer.Seen[0].Title, "Netferry Mailer");
  EXPECT_EQ(answerer.Seen[0].Text, "Hangup ALL connections?");
  EXPECT_EQ(answerer.Seen[0].Buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(answerer.Seen[0].Default, QMessageBox::No);
  EXPECT_EQ(answerer.Seen[0].Icon, QMessageBox::Question);
}

TEST(QtRenderer, MessageBoxOnTheWindowThreadAnswersEscapeLikeTheSystem) {
  struct Case {
    unsigned Flags;
    int Answer;
  };
  // Escape gives Cancel where there is such a button, whichever one is the default, and OK where
  // that is the sole button.
  for (const Case& c : {Case{MB_OKCANCEL, IDCANCEL}, Case{MB_OK | MB_ICONWARNING, IDOK},
                        Case{MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL}}) {
    // Made anew for each round, so the count starts at zero and no two answerers watch the same
    // box.
    qttest::TBoxAnswerer escape(0);
    EXPECT_EQ(MessageBox("Caption", "Text", c.Flags), c.Answer) << c.Flags;
    EXPECT_EQ(escape.Seen.size(), 1u);
  }
  qttest::TBoxAnswerer retry(IDRETRY);
  EXPECT_EQ(MessageBox("Caption", "Text", MB_ABORTRETRYIGNORE), IDRETRY);
  ASSERT_EQ(retry.Seen.size(), 1u);
  EXPECT_EQ(retry.Seen[0].Buttons, QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
  EXPECT_EQ(retry.Seen[0].Default, QMessageBox::Abort);
}

TEST(QtRenderer, TheWindowThreadsWaitsRunQtAndItsPumpRunsQtEvents) {
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  platform::ProcessMessages();
  EXPECT_TRUE(fired);

  // A wait that no message ends still runs Qt's timers.
  bool timerRan = false;
  QTimer::singleShot(20, [&] { timerRan = true; });
  // False means that no message came in the 300 ms; the timer at 20 ms ran but does not count as
  // one.
  EXPECT_FALSE(platform::WaitForMessage(300));
  EXPECT_TRUE(timerRan);

  // A post from a worker ends the wait at once.
  platform::TWindow window([](uint32_t, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
  const platform::HWND handle = window.Handle();
  platform::HANDLE worker = platform::CreateThread([handle] {
    platform::PostMessage(handle, platform::WM_USER + 1);
    return 0u;
  });
  const auto start = std::chrono::steady_clock::now();
  // The limit of 10 s and the bound of 5 s below are set apart so that a wait which merely ran out
  // would fail.
  EXPECT_TRUE(platform::WaitForMessage(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  platform::WaitForSingleObject(worker, 5000);
  platform::CloseHandle(worker);
  // Takes the posted message while its window still exists.
  platform::ProcessMessages();
}

TEST(QtRenderer, AControlThatGoesTakesItsWidget) {
  TTestForm form;
  auto extra = std::make_unique<TButton>(&form.Panel, "Extra");
  extra->SetBounds(4, 33, 55, 24);
  extra->SetCaption("&Get it");
  ASSERT_TRUE(ShowAndWait(form));
  // QPointer turns null when the widget is deleted, which makes its end visible without touching
  // freed memory.
  QPointer<QWidget> widget = WidgetOf(*extra);
  ASSERT_FALSE(widget.isNull());
  EXPECT_TRUE(widget->isVisible());
  // Even from within its own click.
  extra->OnClick = [&](TButton&) { extra.reset(); };
  // The handler destroys the control whose click is running, so the renderer must not use the
  // control after the handler returns. The control is gone when the call ends; the widget, still
  // busy with its mouse event, may go later.
  QTest::mouseClick(widget, Qt::LeftButton);
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(ProcessUntil([&] { return widget.isNull(); }));

  // A control added to a shown window appears.
  TButton late(&form.Panel, "Late");
  late.SetBounds(4, 57, 55, 20);
  late.SetCaption("- S&top");
  EXPECT_TRUE(ProcessUntil([&] {
    auto* button = WidgetAs<QPushButton>(late);
    return button && button->isVisible() && button->text() == "- S&top";
  }));
}

TEST(QtRenderer, PicturesAreDrawn) {
  struct Case {
    const char* Name;
    QSize Size;
  };
  for (const Case& c : {Case{"fido", {47, 49}}, Case{"about", {106, 134}}, Case{"netferry", {32, 32}}}) {
    const QPixmap pixmap = DrawPicture(c.Name);
    ASSERT_FALSE(pixmap.isNull()) << c.Name;
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), c.Size) << c.Name;
    const QImage image = pixmap.toImage();
    // Counts pixels that are not fully transparent; more than a third must be painted. For 47 x 49
    // at scale 1 that is 2303 / 3 = 767, so at least 768.
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) painted += qAlpha(image.pixel(x, y)) > 0;
    EXPECT_GT(painted, image.width() * image.height() / 3) << c.Name;
  }
  EXPECT_TRUE(DrawPicture("no such picture").isNull());
  EXPECT_FALSE(ProgramIcon().availableSizes().isEmpty());
}

TEST(QtRendererDeathTest, TheProgramsLoopSeesWhatAHandlerDid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two clicks carry the child through: the first shows second, whose first activation swaps the
  // button's handler and queues the next click, which closes the main form and takes the pending
  // messages itself. Status 0 means the loop ended with second activated, 1 that it ended without,
  // and 2, from the timer, that it was still running after 10 s.
  EXPECT_EXIT(
      {
        // The window thread's loop as the program runs it: wait for a
        // message, then first activations and the pending messages.
        TTestForm form;
        TForm second("Second");
        second.SetBounds(10, 10, 200, 100);
        bool secondActivated = false;
        Application().SetMainForm(&form);
        platform::TWindow pump([](uint32_t, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
        const platform::HWND handle = pump.Handle();
        Application().SetWakeHandler([handle] { platform::PostMessage(handle, platform::WM_USER); });
        QPushButton* button = nullptr;
        // A form shown by a handler still gets its first activation...
        form.Button.OnClick = [&](TButton&) { second.Show(); };
        form.OnFirstActivate = [&](TForm&) {
          platform::ProcessMessages();  // as the program's start does: the window is drawn first
          button = static_cast<QPushButton*>(WidgetOf(form.Button));
          // Queued, so the click comes after this activation handler has returned and not from
          // within it.
          QTimer::singleShot(0, button, [button] { button->click(); });
        };
        // ...and a handler that closes the main window and then takes the
        // pending messages itself still ends the loop.
        second.OnFirstActivate = [&](TForm&) {
          secondActivated = true;
          form.Button.OnClick = [&](TButton&) {
            form.Close();
            platform::ProcessMessages();
          };
          QTimer::singleShot(0, button, [button] { button->click(); });
        };
        QTimer::singleShot(10000, [] { std::_Exit(2); });
        form.Show();
        while (!Application().Terminated()) {
          // Activations come before the wait: a form shown by a handler must not be held up behind
          // a wait without limit. The state is read again afterwards, since an activation may
          // itself end the program, and then no further message need come to end the wait.
          RunPendingFirstActivations();
          if (Application().Terminated()) break;
          platform::WaitForMessage(platform::INFINITE);
          platform::ProcessMessages();
        }
        std::_Exit(secondActivated ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
