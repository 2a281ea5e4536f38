// The tray tool in this process, headless: its command line, the tray
// icon and its events, the pop-up menu and every menu action. Power
// actions reach the recorder only; command.com is a recorder script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "haltbox/Form1.h"
#include "haltbox/Haltbox.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/Tray.h"
#include "platform/runtime/Settings.h"
#include "platform/shell/Shell.h"
#include "registry/Registry.h"
#include "tests/fixtures/TempDir.h"

using namespace platform::forms;

namespace {

// A screen on which the pop-up menu is answered by the test.
class TMenuRenderer : public TRenderer {
 public:
  TSize ScreenSize() const override { return {1024, 768}; }
  // Records the box as "caption: text" and answers OK at once, so no test waits for a user.
  int MessageBox(std::string_view caption, std::string_view text, unsigned) override {
    Boxes.push_back(std::string(caption) + ": " + std::string(text));
    return IDOK;
  }
  // Stands in for the user: notes the captions, lets the test act while the menu counts as open,
  // then returns the chosen index. Shown holds the latest menu alone, as it looked before the
  // choice took effect.
  int PopupMenu(const TPopupMenu& menu) override {
    ++Popups;
    Shown.clear();
    for (std::size_t i = 0; i < menu.Count(); ++i)
      Shown.push_back((menu.Item(i).Checked() ? "[x] " : "") + menu.Item(i).Caption());
    if (DuringPopup) DuringPopup();
    return Choice;
  }
  void ForegroundRequested(TForm&) override { ++Foregrounds; }
  std::vector<std::string> Boxes;
  std::vector<std::string> Shown;
  // Runs before PopupMenu returns, so whatever it triggers happens inside the handling of the
  // first event.
  std::function<void()> DuringPopup;
  // An item's index from 0; -1 chooses nothing.
  int Choice = -1;
  int Popups = 0;
  int Foregrounds = 0;
};

// Gives each test a fresh form and points the registry, the power log, the terminal and the XDG
// directories at a temporary directory. The member order matters: form_ is declared last and so
// destroyed before the renderer and the directory.
class HaltboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = platform::Settings();
    s.RegistryDir = dir_ / "reg";
    s.PowerLog = dir_ / "power.log";
    s.ProgramDir = dir_ / "prog";
    fixtures::MakeDirs(dir_ / "prog");
    // Appends "terminal " and its arguments to terminal.log beside the script. A start without
    // arguments therefore leaves "terminal " with the blank at its end.
    dir_.Write("terminal.sh", "#!/bin/sh\necho \"terminal $*\" >> \"$(dirname \"$0\")/terminal.log\"\n");
    ::chmod((dir_ / "terminal.sh").c_str(), 0755);
    s.Terminal = dir_ / "terminal.sh";
    ::setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    SetRenderer(&renderer_);
    form_ = std::make_unique<TForm1>();
    // Icon() and the tests reach the form through this global pointer, while form_ owns it.
    Form1 = form_.get();
    Application().SetMainForm(form_.get());
  }
  void TearDown() override {
    // Both outside pointers to the form are cleared before it is destroyed, and the renderer is
    // taken out last, so it is still installed while the form goes down.
    Application().SetMainForm(nullptr);
    Form1 = nullptr;
    form_.reset();
    SetRenderer(nullptr);
  }
  std::string PowerLog() { return dir_.Read("power.log"); }
  std::string Terminal() {
    // The terminal is a separate process; without this wait the log could be read before the
    // script has written it.
    platform::shell::WaitForStartedPrograms();
    return dir_.Read("terminal.log");
  }
  // Looks the icon up anew by window and number 1, giving null once it is removed. Tests call it
  // again after an unload instead of keeping the old pointer.
  TTrayIcon* Icon() { return FindTrayIcon(Form1->WindowHandle(), 1); }
  std::string RunValue() { return RegReadString(HKEY_LOCAL_MACHINE, RunKey, RunValueName); }

  fixtures::TTempDir dir_;
  TMenuRenderer renderer_;
  std::unique_ptr<TForm1> form_;
};

// The whole command line must be one switch. The letter's case does not matter, but an added
// blank, a second switch or a dash makes it swNone.
TEST(SwitchTest, OnlyTheExactTextsAreSwitches) {
  const struct {
    const char* Line;
    TSwitch Expected;
  } cases[] = {
      {"/d", swDosPrompt}, {"/r", swRestart}, {"/s", swShutdown}, {"/b", swReboot}, {"/l", swLogoff},
      {"/D", swDosPrompt}, {"/R", swRestart}, {"/S", swShutdown}, {"/B", swReboot}, {"/L", swLogoff},
      {"", swNone},        {"/s ", swNone},   {" /s", swNone},    {"-s", swNone},   {"/s /b", swNone},
      {"/x", swNone},      {"/ss", swNone},   {"s", swNone},      {"/", swNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSwitch(c.Line), c.Expected) << '"' << c.Line << '"';
}

TEST(SwitchTest, TheCommandLineIsTheArgumentsJoinedByBlanks) {
  char program[] = "haltbox", s[] = "/s", blank[] = "/s ", empty[] = "";
  char* one[] = {program, s};
  char* trailing[] = {program, blank};
  // An empty last argument still brings its joining blank, giving "/s ", which ParseSwitch does
  // not take as a switch.
  char* two[] = {program, s, empty};
  EXPECT_EQ(CommandLineText(1, one), "");
  EXPECT_EQ(CommandLineText(2, one), "/s");
  EXPECT_EQ(CommandLineText(2, trailing), "/s ");
  EXPECT_EQ(CommandLineText(3, two), "/s ");
}

TEST_F(HaltboxTest, SwitchesThatEndRecordTheirCallAndAddNoIcon) {
  const struct {
    const char* Line;
    const char* Record;
  } cases[] = {{"/r", "ExitWindowsEx 4 0\n"}, {"/S", "ExitWindowsEx 1 0\n"}, {"/b", "ExitWindowsEx 2 0\n"},
               {"/L", "ExitWindowsEx 0 0\n"}};
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_TRUE(HandleCommandLine(c.Line)) << c.Line;
    // The log grows over the loop, so comparing all of it shows that each switch added exactly one
    // record.
    expected += c.Record;
    EXPECT_EQ(PowerLog(), expected);
  }
  // False tells the caller that the switch ended the program; /d and an empty line return true and
  // go on to the tray.
  EXPECT_FALSE(FormLoad("/s"));
  EXPECT_EQ(PowerLog(), expected + "ExitWindowsEx 1 0\n");
  EXPECT_EQ(Icon(), nullptr);
  EXPECT_TRUE(Application().Terminated());
}

TEST_F(HaltboxTest, TheDosSwitchOpensTheTerminalAndGoesOnToTheTray) {
  EXPECT_TRUE(FormLoad("/d"));
  EXPECT_EQ(Terminal(), "terminal \n");
  EXPECT_NE(Icon(), nullptr);
  EXPECT_EQ(PowerLog(), "");
  EXPECT_FALSE(Application().Terminated());
}

TEST_F(HaltboxTest, TheNormalStartAddsTheIconRecordAndStaysHidden) {
  const TNotifyIconData record = Form1->TrayRecord();
  const auto bytes = NotifyIconBytes(record);
  // Six 4-byte fields and a 64-byte tip: 6 * 4 + 64 = 88. The first field repeats this size.
  EXPECT_EQ(bytes.size(), 88u);
  EXPECT_EQ(bytes[0], 88);
  EXPECT_EQ(bytes[8], 1);    // icon number
  EXPECT_EQ(bytes[12], 7);   // message, icon and tip
  // The low byte comes first: 0 | 2 << 8 = 512, which is WM_MOUSEMOVE, the callback message
  // checked on the icon below.
  EXPECT_EQ(bytes[16] | bytes[17] << 8, 512);
  // The length 8 takes in the zero byte that ends the tip.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[24]), 8), std::string("Haltbox\0", 8));

  EXPECT_TRUE(FormLoad(""));
  TTrayIcon* icon = Icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->Caption(), "Haltbox");
  EXPECT_EQ(icon->Picture(), "haltbox");
  EXPECT_EQ(icon->CallbackMessage(), WM_MOUSEMOVE);
  EXPECT_FALSE(Form1->Visible());
  EXPECT_FALSE(Form1->ShowInTaskBar());
  EXPECT_EQ(Form1->BorderStyle(), bsNone);
  EXPECT_FALSE(Form1->mnuSystemtrayunter(0).Checked());
  // A second add of the same icon is refused; the window's unload removes it.
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, bytes.data()));
  Form1->Unload();
  EXPECT_EQ(Icon(), nullptr);
  EXPECT_TRUE(Application().Terminated());
}

TEST_F(HaltboxTest, TheCheckMarkAtStartFollowsTheRunValue) {
  RegWriteString(HKEY_LOCAL_MACHINE, RunKey, RunValueName, "");
  EXPECT_TRUE(FormLoad(""));
  EXPECT_FALSE(Form1->mnuSystemtrayunter(0).Checked());  // present but empty
  Form1->QueryUnload();
  // The path is not this program's own; any text in the value is enough for the check mark.
  RegWriteString(HKEY_LOCAL_MACHINE, RunKey, RunValueName, "C:\\elsewhere\\haltbox.exe");
  Form1->AddTrayIcon();
  EXPECT_TRUE(FormLoad(""));
  EXPECT_TRUE(Form1->mnuSystemtrayunter(0).Checked());
}

TEST_F(HaltboxTest, TrayEventsArriveAsMouseMovesAndOnlyTwoDoAnything) {
  ASSERT_TRUE(FormLoad(""));
  TTrayIcon* icon = Icon();
  // A right press alone opens nothing; the menu belongs to the release, further down.
  for (uint32_t message : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_MOUSEMOVE}) icon->Notify(message);
  EXPECT_FALSE(Form1->Visible());
  EXPECT_EQ(renderer_.Popups, 0);
  icon->Notify(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(Form1->Visible());
  Form1->Command1->Click();  // "OK" hides it; the program goes on
  EXPECT_FALSE(Form1->Visible());
  EXPECT_FALSE(Application().Terminated());
  icon->Notify(WM_RBUTTONUP);
  EXPECT_EQ(renderer_.Popups, 1);
  // Counted over the double click as well, so showing the window made no such request.
  EXPECT_EQ(renderer_.Foregrounds, 1);
  // The positions here are the numbers used for Choice and MenuClick: 0 toggles the automatic
  // start, 3 is the separator and 8 shuts down.
  EXPECT_EQ(renderer_.Shown, (std::vector<std::string>{"Start &automatically", "&Infos, Help, Source",
                                                        "&Exit Haltbox", "-", "&DOS-Prompt", "Re&boot Computer",
                                                        "&Logoff from Win95", "&Restart Win95",
                                                        "&Shutdown Win95"}));
}

TEST_F(HaltboxTest, EventsWhileOneIsHandledAreIgnored) {
  ASSERT_TRUE(FormLoad(""));
  TTrayIcon* icon = Icon();
  // Both events arrive while the right click is still being handled. If they were not dropped, the
  // window would show and a second menu would open, calling this function again.
  renderer_.DuringPopup = [icon] {
    icon->Notify(WM_LBUTTONDBLCLK);
    icon->Notify(WM_RBUTTONUP);
  };
  icon->Notify(WM_RBUTTONUP);
  EXPECT_EQ(renderer_.Popups, 1);
  EXPECT_FALSE(Form1->Visible());
  // Once handled, the next event counts again.
  renderer_.DuringPopup = nullptr;
  icon->Notify(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(Form1->Visible());
}

TEST_F(HaltboxTest, StartAutomaticallyTogglesTheRunValueAndItsCheckMark) {
  ASSERT_TRUE(FormLoad(""));
  TTrayIcon* icon = Icon();
  // Stays 0 for both right clicks, so the same item first checks and then unchecks.
  renderer_.Choice = 0;
  icon->Notify(WM_RBUTTONUP);
  EXPECT_TRUE(Form1->mnuSystemtrayunter(0).Checked());
  // The program's directory and file name are joined by a backslash, in the Windows manner, even
  // though the directory is a local path.
  EXPECT_EQ(RunValue(), dir_ / "prog" + "\\haltbox.exe");
  icon->Notify(WM_RBUTTONUP);
  // The menu was noted before its choice was carried out, so it shows the mark left by the first
  // click; the line below sees it removed.
  EXPECT_EQ(renderer_.Shown[0], "[x] Start &automatically");
  EXPECT_FALSE(Form1->mnuSystemtrayunter(0).Checked());
  EXPECT_EQ(RunValue(), "");
  // The check mark follows the action, not the registry: a value written
  // meanwhile by the installer is deleted by the next uncheck only.
  RegWriteString(HKEY_LOCAL_MACHINE, RunKey, RunValueName, "C:\\other\\haltbox.exe");
  // The item is unchecked at this point, so the click checks it and writes this program's path
  // over the other one.
  Form1->MenuClick(0);
  EXPECT_TRUE(Form1->mnuSystemtrayunter(0).Checked());
  EXPECT_EQ(RunValue(), dir_ / "prog" + "\\haltbox.exe");
}

TEST_F(HaltboxTest, InformationAndDosPromptKeepTheProgramRunning) {
  ASSERT_TRUE(FormLoad(""));
  // Item 1 shows the window, the same one a double click brings up.
  Form1->MenuClick(1);
  EXPECT_TRUE(Form1->Visible());
  Form1->MenuClick(3);  // the separator does nothing
  Form1->MenuClick(4);
  EXPECT_EQ(Terminal(), "terminal \n");
  EXPECT_FALSE(Application().Terminated());
  EXPECT_NE(Icon(), nullptr);
  EXPECT_EQ(PowerLog(), "");
}

// The parameter pairs a menu index with the full power log expected after choosing it.
class MenuEndTest : public HaltboxTest, public ::testing::WithParamInterface<std::pair<int, const char*>> {};

TEST_P(MenuEndTest, EndingItemsRecordTheirCallRemoveTheIconAndEnd) {
  ASSERT_TRUE(FormLoad(""));
  renderer_.Choice = GetParam().first;
  // Goes through the icon and the pop-up menu instead of calling MenuClick, so the whole path from
  // event to action is run.
  Icon()->Notify(WM_RBUTTONUP);
  EXPECT_EQ(PowerLog(), GetParam().second);
  EXPECT_EQ(Icon(), nullptr);
  EXPECT_TRUE(Application().Terminated());
}

// Item 2 ends without a power record; 5 to 8 each leave one. Items 0, 1, 3 and 4 are left out
// because the program goes on after them. The index in the test name keeps the names unique.
INSTANTIATE_TEST_SUITE_P(Items, MenuEndTest,
                         ::testing::Values(std::make_pair(2, ""), std::make_pair(5, "ExitWindowsEx 2 0\n"),
                                           std::make_pair(6, "ExitWindowsEx 0 0\n"),
                                           std::make_pair(7, "ExitWindowsEx 4 0\n"),
                                           std::make_pair(8, "ExitWindowsEx 1 0\n")),
                         [](const auto& info) { return "Item" + std::to_string(info.param.first); });

TEST_F(HaltboxTest, WithoutASystemTrayTheIconLivesInTheModel) {
  // Replaces the renderer that SetUp installed, before FormLoad runs. The icon must still be found
  // and still pass its events to the form.
  SetRenderer(nullptr);  // headless: no tray anywhere
  ASSERT_TRUE(FormLoad(""));
  ASSERT_NE(Icon(), nullptr);
  Icon()->Notify(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(Form1->Visible());
}

}  // namespace
