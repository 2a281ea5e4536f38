/*
 * These tests build the main window and the about window against a stub renderer with a fixed 1024
 * by 768 screen, so layout, saved position, activity output and editor launching can be checked
 * without a real display. A shared fixture installs the renderer, points the program directory at
 * a temporary folder and then creates the window; teardown goes the other way. Expected rectangles
 * are written as left, top, width, height. The file button tests extend that fixture with a small
 * shell script in place of the editor, and read back the arguments it received.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "netferry/core/Activity.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/files/Files.h"
#include "platform/forms/Memo.h"
#include "platform/forms/Renderer.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "platform/shell/Shell.h"
#include "tests/fixtures/Fixtures.h"

using namespace platform::forms;

namespace {

// Keeps memo lines off the test's standard output.
class TQuietRenderer : public TRenderer {
 public:
  // Clamping and centring expectations below are worked out from this size, so changing it changes
  // the expected rectangles in the position and about tests.
  TSize ScreenSize() const override { return {1024, 768}; }
  // Answers at once with IDOK, so a test never waits for a user; the counter lets a test show that
  // no box appeared.
  int MessageBox(std::string_view caption, std::string_view text, unsigned) override {
    Boxes.fetch_add(1);
    (void)caption, (void)text;
    return IDOK;
  }
  void MemoAppended(const TMemo&, std::string_view) override { MemoLines.fetch_add(1); }
  // Both counters are atomic, so calls arriving from another thread would still be counted
  // correctly.
  std::atomic<int> Boxes{0};
  std::atomic<int> MemoLines{0};
};

// Gives each test its own window, temporary directory and renderer. Platform settings are global,
// so they are copied before a test changes them and put back afterwards, which keeps one test's
// directory or editor from leaking into the next.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The renderer has to be in place before the window is built, and the settings have to be
    // copied before ProgramDir is overwritten, or teardown would restore the temporary path.
    SetRenderer(&renderer);
    saved = platform::Settings();
    platform::Settings().ProgramDir = dir.Path();
    desk = std::make_unique<TRelaydesk>();
  }
  void TearDown() override {
    // The window goes first, while its renderer and the temporary program directory are still set.
    // The renderer pointer is cleared last because it refers to a member of this fixture, which is
    // about to be destroyed.
    desk.reset();
    platform::Settings() = saved;
    SetRenderer(nullptr);
  }

  // The program file here is the test binary's name with .EXE; its
  // position file takes the extension POS.
  static std::string PositionFileName() {
    // Yields a bare name without a directory. Tests join it to the temporary directory, which is
    // also where ProgramDir points.
    return platform::files::ExtractFileName(platform::files::ChangeFileExt(platform::files::ProgramFile(), ".POS"));
  }
  // Builds the 12 bytes of a position file: six 16-bit values, top before left, unlike the
  // left-first order of TRect. The default screen size of 1600 by 1200 differs from the renderer's
  // on purpose in effect: the load tests expect clamping to the current screen, not to the
  // recorded one.
  static std::string Record(uint16_t top, uint16_t left, uint16_t width, uint16_t height, uint16_t sw = 1600,
                            uint16_t sh = 1200) {
    std::string bytes;
    for (uint16_t v : {top, left, width, height, sw, sh}) {
      // Low byte first, whatever the host's byte order: 260 is 0x0104 and becomes 04 01.
      bytes += static_cast<char>(v & 0xFF);
      bytes += static_cast<char>(v >> 8);
    }
    return bytes;
  }

  TQuietRenderer renderer;
  fixtures::TTempDir dir;
  platform::TPlatformSettings saved;
  std::unique_ptr<TRelaydesk> desk;
};

TEST_F(MainWindowTest, ButtonsCarryTheirCaptionsAcceleratorsHintsAndPlaces) {
  struct Case {
    TButton* Button;
    int Top, Height;
    const char* Caption;
    char Accelerator;
    const char* Hint;
  };
  TRelaydesk& d = *desk;
  // The accelerator is the letter after the ampersand, in upper case, so "- S&top" gives T and
  // "Hea&der" gives D. Letters may repeat: S and O each occur twice in this table.
  const Case cases[] = {
      {&d.RunButton, 7, 24, "&Run", 'R', "Dial/Get/Send Now"},
      {&d.GetButton, 33, 24, "&Get it", 'G', "Check and get new messages"},
      {&d.StopGetButton, 57, 20, "- S&top", 'T', "Stop the get messages process"},
      {&d.SendButton, 79, 24, "&Send it", 'S', "Check and send files"},
      {&d.StopSendButton, 104, 19, "- St&op", 'O', "Stop the send process"},
      {&d.CheckButton, 125, 20, "&Check", 'C', "Display the files waiting to be send"},
      {&d.ConnectButton, 147, 20, "C&onnect", 'O', "Dial and connect"},
      {&d.HangupButton, 167, 20, "&Hangup", 'H', "Hangup current connection or ALL connection"},
      {&d.SetupButton, 240, 24, "&Setup", 'S', "Edit configuration (NETFERRY.INI)"},
      {&d.HeaderButton, 264, 24, "Hea&der", 'D', "Edit header file (HEADER.TXT)"},
      {&d.FiltersButton, 288, 24, "&Filters", 'F', "Edit filters (NETFERRY.FLT)"},
      {&d.LogFilesButton, 312, 24, "&Logfiles", 'L', "View/edit logfiles (SEND.LOG / RECEIVE.LOG)"},
      {&d.AboutButton, 360, 24, "&About", 'A', "Who made NETFERRY"},
      {&d.ExitButton, 391, 24, "E&xit", 'X', "TERMINATE this program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Button->Name());
    EXPECT_EQ(c.Button->Parent(), &d.ButtonPanel);
    EXPECT_EQ(c.Button->Caption(), c.Caption);
    EXPECT_EQ(AcceleratorOf(c.Button->Caption()), c.Accelerator);
    EXPECT_EQ(c.Button->Hint(), c.Hint);
    EXPECT_TRUE(c.Button->ShowHint());
    EXPECT_EQ(c.Button->Top(), c.Top);
    EXPECT_EQ(c.Button->Height(), c.Height);
    EXPECT_EQ(c.Button->Width(), 55);
  }
  // The four file buttons have the smaller font.
  EXPECT_EQ(d.SetupButton.Font().Size, 12);
  EXPECT_EQ(d.RunButton.Font().Size, 13);
  // The panel is as high as the client area, so this is compared with the live height instead of a
  // fixed number.
  EXPECT_EQ(d.ButtonPanel.Bounds(), (TRect{0, 0, 63, d.ClientHeight()}));
  EXPECT_EQ(d.FidoImage.Bounds(), (TRect{8, 189, 47, 49}));
}

TEST_F(MainWindowTest, DesignedWindowAndItsTwoSides) {
  TRelaydesk& d = *desk;
  EXPECT_EQ(d.Caption(), "Netferry Mailer 2.00 WinSock/95");
  EXPECT_EQ(d.Bounds(), (TRect{276, 126, 624, 459}));
  EXPECT_EQ(d.MinWidth(), 624);
  EXPECT_EQ(d.MinHeight(), 459);
  EXPECT_EQ(d.BorderIcons(), uint32_t(biSystemMenu | biMinimize));
  EXPECT_FALSE(d.Visible());
  EXPECT_EQ(d.Font(), (TFont{"Comic Sans MS", 13, clSilver}));
  EXPECT_EQ(d.WinThread1->StackSize, 1);

  // The four parts stack without gaps: 51 + 159 = 210, where the outgoing panel starts, then 210 +
  // 51 = 261 for its memo, which ends at 420, the designed client height. Each starts at 63, right
  // of the button panel.
  EXPECT_EQ(d.IncomingPanel.Bounds(), (TRect{63, 0, 553, 51}));
  EXPECT_EQ(d.GetActivity.Bounds(), (TRect{63, 51, 553, 159}));
  EXPECT_EQ(d.OutgoingPanel.Bounds(), (TRect{63, 210, 553, 51}));
  EXPECT_EQ(d.SendActivity.Bounds(), (TRect{63, 261, 553, 159}));
  for (TMemo* memo : {&d.GetActivity, &d.SendActivity}) {
    EXPECT_EQ(memo->Color(), clNavy);
    EXPECT_EQ(memo->Font().Color, clWhite);
    EXPECT_EQ(memo->ScrollBars(), ssVertical);
    EXPECT_FALSE(memo->WordWrap());
    EXPECT_FALSE(memo->TabStop());
    EXPECT_TRUE(memo->ReadOnly());
  }
  EXPECT_EQ(d.IncomingLabel.Caption(), "Incoming:");
  EXPECT_EQ(d.CurrentFileLabel.Caption(), "Current file");
  EXPECT_EQ(d.CurrentFileLabel.Font().Color, clBlack);

  // The countdown fields, which the polling task writes.
  for (TEdit* field : {&d.Timeout, &d.GetTimeout}) {
    EXPECT_EQ(field->Bounds(), (TRect{512, 2, 32, 22}));
    EXPECT_EQ(field->Hint(), "Timeout in x seconds");
    EXPECT_TRUE(field->ReadOnly());
    EXPECT_FALSE(field->TabStop());
    EXPECT_EQ(field->Font().Color, clNavy);
    EXPECT_EQ(field->Font().Size, 10);
    EXPECT_EQ(field->Color(), clMenu);
  }
  EXPECT_EQ(d.Timeout.Parent(), &d.OutgoingPanel);
  EXPECT_EQ(d.GetTimeout.Parent(), &d.IncomingPanel);
  EXPECT_EQ(d.GetFilename.Bounds(), (TRect{197, 26, 132, 22}));
  EXPECT_EQ(d.SecondsLeftofFile.Hint(), "Seconds left of current file");

  // Each side's radio button is in its own panel, so each checks alone.
  d.GetWaitingNetwork.SetChecked(true);
  // Checked second, so that if both buttons shared one group the first would lose its mark and the
  // next expectation would fail.
  d.WaitingNetwork.SetChecked(true);
  EXPECT_TRUE(d.GetWaitingNetwork.Checked());
  EXPECT_EQ(d.WaitingNetwork.Bounds(), (TRect{521, 30, 17, 17}));
  EXPECT_EQ(d.WaitingNetwork.Hint(), "Waiting for network");
}

TEST_F(MainWindowTest, ResizeSharesTheHeightAndSnapsToTheMinimum) {
  struct Case {
    int Width, Height;         // asked for
    int OuterWidth, OuterHeight;  // after Resize
    int MemoHeight, SendPanelTop, SendMemoTop, SideWidth;
  };
  // The frame takes 8 from the width and 39 from the height. For 624 x 539 the client area is 616
  // x 500; each side gets half, 250, less its 51 high panel, leaving a memo of 199. The send panel
  // then starts at 250 and its memo at 301, and the side width is 616 - 63 = 553. In the last row
  // only the width is below the minimum, so the height of 700 is kept.
  const Case cases[] = {
      {624, 539, 624, 539, 199, 250, 301, 553},  // client area 500 high
      {800, 600, 800, 600, 229, 280, 331, 729},
      {624, 540, 624, 540, 199, 250, 301, 553},  // an odd client height loses its half pixel
      {500, 300, 624, 459, 159, 210, 261, 553},  // dragged smaller: snaps back
      {300, 700, 624, 700, 279, 330, 381, 553},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height));
    // The same window goes through all rows, so each layout must follow from the new size alone
    // and not from what the previous row left behind.
    desk->SetBounds(10, 20, c.Width, c.Height);
    EXPECT_EQ(desk->Width(), c.OuterWidth);
    EXPECT_EQ(desk->Height(), c.OuterHeight);
    EXPECT_EQ(desk->GetActivity.Bounds(), (TRect{63, 51, c.SideWidth, c.MemoHeight}));
    EXPECT_EQ(desk->OutgoingPanel.Bounds(), (TRect{63, c.SendPanelTop, c.SideWidth, 51}));
    EXPECT_EQ(desk->SendActivity.Bounds(), (TRect{63, c.SendMemoTop, c.SideWidth, c.MemoHeight}));
    EXPECT_EQ(desk->IncomingPanel.Width(), c.SideWidth);
    // The extra width goes to the two sides; the button column stays fixed.
    EXPECT_EQ(desk->ButtonPanel.Width(), 63);
  }
}

TEST_F(MainWindowTest, SaveDefWritesTheTwelveByteRecordLittleEndian) {
  desk->SetBounds(300, 260, 700, 500);
  desk->SaveDef();
  // The window was placed at left 300, top 260, so the record starts with 260. Its last two values
  // are the renderer's screen size.
  EXPECT_EQ(fixtures::ReadBytes(dir / PositionFileName()), Record(260, 300, 700, 500, 1024, 768));

  // And back, in a fresh window.
  desk = std::make_unique<TRelaydesk>();
  // A new window starts at its designed bounds, so finding the saved ones shows that they came
  // from the file.
  desk->LoadDef();
  EXPECT_EQ(desk->Bounds(), (TRect{300, 260, 700, 500}));
}

// Each row is one state of the position file and the bounds expected after loading it. Values the
// file lacks keep their designed setting, sizes are held between the window minimum and the
// screen, and a position that would push the window off the screen becomes 0 on that axis.
TEST_F(MainWindowTest, LoadDefClampsToTheScreenAndSurvivesOddFiles) {
  struct Case {
    const char* Name;
    bool Write;
    std::string Bytes;
    TRect Expected;
  };
  // A valid 12-byte record followed by 988 filler bytes; the expected bounds show that the surplus
  // is ignored.
  const std::string oneThousand = Record(100, 200, 640, 480) + std::string(988, '\x7F');
  // Worked examples: left 900 + 640 = 1540 exceeds 1024 and top 500 + 480 = 980 exceeds 768, so
  // both become 0. A left of -8 is stored as 65528, which also lies beyond the right edge and
  // becomes 0, while top 10 fits and stays.
  const Case cases[] = {
      {"missing", false, "", {276, 126, 624, 459}},
      {"empty", true, "", {276, 126, 624, 459}},
      // Top and left are whole; the width's one byte is not a field.
      {"five bytes", true, Record(40, 30, 0, 0).substr(0, 5), {30, 40, 624, 459}},
      {"1000 bytes", true, oneThousand, {200, 100, 640, 480}},
      {"fits", true, Record(100, 200, 640, 480), {200, 100, 640, 480}},
      {"sticks out right and down", true, Record(500, 900, 640, 480), {0, 0, 640, 480}},
      {"wider and higher than the screen", true, Record(10, 10, 1600, 1000), {0, 0, 1024, 768}},
      {"below the minimum", true, Record(10, 10, 100, 100), {10, 10, 624, 459}},
      // A window once dragged past the left edge was saved as a wrapped number.
      {"negative left", true, Record(10, static_cast<uint16_t>(-8), 640, 480), {0, 10, 640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh window and a deleted file for every row, because bounds or bytes left from the row
    // before could otherwise make a row pass by accident.
    desk = std::make_unique<TRelaydesk>();
    const std::string file = dir / PositionFileName();
    ::unlink(file.c_str());
    if (c.Write) fixtures::WriteBytes(file, c.Bytes);
    desk->LoadDef();
    EXPECT_EQ(desk->Bounds(), c.Expected);
    EXPECT_EQ(desk->WindowState(), wsNormal);
    // The layout follows whatever was restored.
    EXPECT_EQ(desk->SendActivity.Top(), desk->ClientHeight() / 2 + 51);
  }
}

TEST_F(MainWindowTest, LoadDefFindsTheFileWhateverItsCase) {
  std::string upper = PositionFileName();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fixtures::WriteBytes(dir / upper, Record(100, 200, 640, 480));
  desk->LoadDef();
  EXPECT_EQ(desk->Bounds(), (TRect{200, 100, 640, 480}));
}

TEST_F(MainWindowTest, CleanTextEmptiesTheSendProgressButNotTheCountdown) {
  TRelaydesk& d = *desk;
  std::vector<TEdit*> cleaned = {&d.FilesSent,       &d.TotalFiles,      &d.TotalPercent,     &d.TotalProgress,
                                 &d.TotalFileSize,   &d.TotalCPS,        &d.TotalSecondsLeft, &d.CurrentFilename,
                                 &d.CurrentPercent,  &d.CurrentProgress, &d.CurrentFileSize,  &d.SecondsLeftofFile,
                                 &d.CurrentCPS};
  // Every field gets a text first, since an already empty field would pass without being cleaned.
  for (TEdit* field : cleaned) field->SetText("42");
  d.Timeout.SetText("17");
  d.GetCurrentMsg.SetText("3");
  // Timeout sits on the send side yet must keep its 17, and the receive side's message number must
  // keep its 3.
  d.CleanText(TSide::Send);
  for (TEdit* field : cleaned) EXPECT_EQ(field->Text(), "") << field->Name();
  EXPECT_EQ(d.Timeout.Text(), "17");
  EXPECT_EQ(d.GetCurrentMsg.Text(), "3");
}

TEST_F(MainWindowTest, TheActivityStreamsShowInTheTwoMemos) {
  WriteActivity(TSide::Send, "-- to the send side");
  WriteActivity(TSide::Receive, "-- to the receive side");
  // Compared straight after the writes with no message processing between, so lines written from
  // this thread have to reach the memo directly.
  EXPECT_EQ(desk->SendActivity.Lines(), std::vector<std::string>{"-- to the send side"});
  EXPECT_EQ(desk->GetActivity.Lines(), std::vector<std::string>{"-- to the receive side"});
  // There is no expectation after this; the test passes if the write below does not touch the
  // destroyed memo.
  desk.reset();
  // A window that is gone is no longer written to.
  WriteActivity(TSide::Send, "-- nobody sees this");
}

TEST(AboutWindow, IsBuiltHiddenAndCentredWhenShown) {
  TQuietRenderer renderer;
  SetRenderer(&renderer);
  {
    // The inner block ends the form's life before the renderer is taken away.
    TAboutForm about;
    EXPECT_EQ(about.Caption(), "About");
    EXPECT_FALSE(about.Visible());
    EXPECT_EQ(about.ClientWidth(), 610);
    EXPECT_EQ(about.ClientHeight(), 292);
    EXPECT_EQ(about.BorderIcons(), uint32_t(biSystemMenu));
    EXPECT_TRUE(about.StayOnTop());
    EXPECT_EQ(about.AboutOverskrift.Caption(), "Netferry Mailer ");
    EXPECT_EQ(about.AboutOverskrift.Font(), (TFont{"Comic Sans MS", 34, clBlack, true, true}));
    EXPECT_EQ(about.ContactHeader.Caption(), "Contact details:");
    EXPECT_EQ(about.Bevel1.Top(), 181);
    about.Show();
    // The outer size is the client size plus the frame, 610 + 8 = 618 and 292 + 39 = 331, giving
    // left 203 and top 218 after integer division.
    EXPECT_EQ(about.Left(), (1024 - 618) / 2);
    EXPECT_EQ(about.Top(), (768 - 331) / 2);
    about.Close();
    EXPECT_FALSE(about.Visible());
  }
  SetRenderer(nullptr);
}

// The editor is a recorder that appends its arguments, one per line.
class FileButtonsTest : public MainWindowTest {
 protected:
  void SetUp() override {
    // The base setup must run first: it creates the directory's settings and saves the original
    // editor, which its teardown then restores.
    MainWindowTest::SetUp();
    recorder = dir / "editor.sh";
    // The slash operator binds tighter than plus, so the full path of the output file is joined
    // into the script. Arguments are appended, so two editors started by one click both leave
    // their line.
    fixtures::WriteBytes(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                       dir / "recorded" + "\"\n");
    ::chmod(recorder.c_str(), 0755);
    platform::Settings().Editor = recorder;
  }
  std::vector<std::string> Recorded() {
    // Waits for the started scripts to end before reading, then deletes the file so the next call
    // sees only later clicks. If nothing was recorded the stream fails to open and the result is
    // empty.
    platform::shell::WaitForStartedPrograms();
    std::vector<std::string> lines;
    std::ifstream in(dir / "recorded");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ::unlink((dir / "recorded").c_str());
    return lines;
  }
  std::string recorder;
};

TEST_F(FileButtonsTest, EachButtonOpensItsFileInTheEditor) {
  const std::string base =
      platform::files::ChangeFileExt(platform::files::ExtractFileName(platform::files::ProgramFile()), "");
  std::string upperBase = base;
  for (char& ch : upperBase) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The settings file exists under its upper-case name: the editor gets that
  // one, not a new file beside it.
  fixtures::WriteBytes(dir / (upperBase + ".INI"), "HOST x\r\n");
  // Stored in lower case, and the editor is expected to get this spelling: the name of an existing
  // file wins.
  fixtures::WriteBytes(dir / "header.txt", "text\r\n");

  desk->SetupButton.Click();
  EXPECT_EQ(Recorded(), std::vector<std::string>{dir / (upperBase + ".INI")});
  desk->HeaderButton.Click();
  EXPECT_EQ(Recorded(), std::vector<std::string>{dir / "header.txt"});
  desk->FiltersButton.Click();
  // No such file was written here, so the editor is expected to get the default name with its
  // upper-case extension.
  EXPECT_EQ(Recorded(), std::vector<std::string>{dir / (base + ".FLT")});
  // Two editors, also for logs that do not exist yet.
  desk->LogFilesButton.Click();
  std::vector<std::string> logs = Recorded();
  // The two editors run as separate programs and may append in either order, so the lines are
  // sorted before comparing.
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{dir / "RECEIVE.LOG", dir / "SEND.LOG"}));
}

TEST_F(FileButtonsTest, AMissingEditorIsNoError) {
  platform::Settings().Editor = dir / "no-such-editor";
  // Taken after the window is built, so only boxes and lines caused by the clicks count.
  const int boxes = renderer.Boxes, lines = renderer.MemoLines;
  for (TButton* button : {&desk->LogFilesButton, &desk->SetupButton, &desk->HeaderButton, &desk->FiltersButton})
    button->Click();
  // Started programs are waited for and pending messages handled first, so that a late box or memo
  // line would still show in the counts.
  platform::shell::WaitForStartedPrograms();
  platform::ProcessMessages();
  EXPECT_FALSE(platform::files::FileExists(dir / "recorded"));
  // Neither a message box nor an activity line: the click just does nothing.
  EXPECT_EQ(renderer.Boxes, boxes);
  EXPECT_EQ(renderer.MemoLines, lines);
}

}  // namespace
