// The installer in this process: its window, Install from the build's
// bin/ folder into a drive C: of the test's own, Uninstall and Exit. The
// tool it starts at the end is a real run of the installed haltbox.exe,
// headless, stopped again by the test.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/forms/Renderer.h"
#include "platform/runtime/Settings.h"
#include "platform/shell/Shell.h"
#include "registry/Keys.h"
#include "registry/Registry.h"
#include "setup/Setup.h"
#include "tests/fixtures/TempDir.h"

using namespace platform::forms;

namespace {

// Answers each message box at once with OK, so no test waits for a click. A box is kept as
// "caption: text", with its flags at the same index of the second list.
class TBoxRenderer : public TRenderer {
 public:
  TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view caption, std::string_view text, unsigned flags) override {
    Boxes.push_back(std::string(caption) + ": " + std::string(text));
    Flags.push_back(flags);
    return IDOK;
  }
  std::vector<std::string> Boxes;
  std::vector<unsigned> Flags;
};

std::string BinDir() {
  const char* bin = std::getenv("NETFERRY_BIN_DIR");
  return bin ? bin : ".";
}

// True if the lock on the file cannot be had, which is taken to mean that another open of it holds
// the lock. A lock won here goes with the close. A file that is missing or cannot be opened counts
// as not held, so a caller can poll before the tool has made it.
bool LockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Processes running that program file.
std::vector<pid_t> ProcessesOf(const std::string& program) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    // Names that do not start with a number, such as "self" or "..", give 0 and are skipped.
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    char target[4096];
    const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
    // readlink writes no closing NUL, so the string is built from the length. It fails for a
    // process that has ended meanwhile or may not be looked at, and that one is passed over.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == program) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Gives each test a temporary folder that holds drive C:, the registry store and the desktop's
// configuration, so an install touches nothing of the user's. The form is built anew for each test
// and its button handlers are called directly, without a message loop.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings steer the installer in this process; the environment below hands the same
    // folders to the tool, which is a process of its own. Both must name the same places, or the
    // tool would not see what was installed.
    auto& s = platform::Settings();
    s.Drives['C' - 'A'] = dir_ / "c";
    fixtures::MakeDirs(dir_ / "c");
    s.ProgramDir = BinDir();
    s.RegistryDir = dir_ / "reg";
    // What the started tool reads from its environment.
    ::setenv("W32_HEADLESS", "1", 1);
    ::setenv("W32_REGISTRY_DIR", s.RegistryDir.c_str(), 1);
    ::setenv("W32_DRIVE_C", s.Drives['C' - 'A'].c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    SetRenderer(&renderer_);
    form_ = std::make_unique<TSetupForm>();
    SetupForm = form_.get();
  }
  void TearDown() override {
    // The tool runs from a file below dir_, so it has to end before that folder is removed. The
    // global form pointer is cleared before the form is freed, so it never points to a dead form.
    StopStartedTool();
    SetupForm = nullptr;
    form_.reset();
    SetRenderer(nullptr);
  }
  // The tool the installer started holds its one-copy lock once it runs;
  // it is stopped as a user's log-out would.
  bool StartedToolRuns() {
    const std::string lock = dir_ / "HALTBOX.instance";
    // At most 500 rounds of 20 ms, about ten seconds; poll without descriptors is just a sleep.
    // The lock is asked for once more afterwards, so running out of rounds gives false.
    for (int round = 0; round < 500 && !LockHeld(lock); ++round) ::poll(nullptr, 0, 20);
    return LockHeld(lock);
  }
  void StopStartedTool() {
    // The match is by the full path of the program file in the test's own folder, so a haltbox.exe
    // running from elsewhere is left alone. With no such process nothing is signalled, which lets
    // TearDown call this after every test.
    const std::string program = dir_ / "c/haltbox/haltbox.exe";
    for (pid_t pid : ProcessesOf(program)) ::kill(pid, SIGTERM);
    platform::shell::WaitForStartedPrograms();
  }
  std::string Read(const char* key, const char* name) { return RegReadString(HKEY_LOCAL_MACHINE, key, name); }

  fixtures::TTempDir dir_;
  TBoxRenderer renderer_;
  std::unique_ptr<TSetupForm> form_;
};

TEST_F(SetupTest, TheWindowStartsAsDesigned) {
  TSetupForm& f = *form_;
  EXPECT_EQ(f.Caption(), "Haltbox - Installation");
  EXPECT_EQ(f.BorderIcons(), 0u);
  EXPECT_EQ(f.WelcomeLabel->Caption(),
            "Welcome to the Installation of Haltbox! Please follow the easy (un)installation-steps. Haltbox is "
            "freeware.");
  EXPECT_EQ(f.InstallFrame->Caption(), "Installation");
  EXPECT_EQ(f.LanguageLabel->Caption(), "Please choose a language.");
  EXPECT_EQ(f.Option1->Caption(), "English");
  EXPECT_TRUE(f.Option1->Checked());
  EXPECT_EQ(f.Option2->Caption(), "Deutsch");
  EXPECT_FALSE(f.Option2->Checked());
  EXPECT_EQ(f.Check2->Caption(), "Make it automatically run");
  EXPECT_FALSE(f.Check2->Checked());
  EXPECT_EQ(f.PathLabel->Caption(), "Please type in the path.");
  EXPECT_EQ(f.Text1->Text(), "C:\\haltbox\\");
  EXPECT_EQ(f.Command1->Caption(), "Install");
  EXPECT_EQ(f.UninstallFrame->Caption(), "Uninstallation");
  EXPECT_EQ(f.UninstallLabel->Caption(), "Click the button below if you want to uninstall Haltbox.");
  EXPECT_EQ(f.Command2->Caption(), "Uninstall");
  EXPECT_EQ(f.Command3->Caption(), "Exit");
  EXPECT_EQ(f.ActiveControl(), f.Text1);
  // The two languages exclude each other: choosing one clears the other without a further call.
  f.Option2->SetChecked(true);
  EXPECT_FALSE(f.Option1->Checked());
}

TEST_F(SetupTest, InstallCopiesRegistersAndStartsTheTool) {
  // Typed without the final backslash that the default has; the uninstall string below must still
  // come out with exactly one before Setup.exe.
  form_->Text1->SetText("C:\\haltbox");
  ASSERT_TRUE(form_->Command1Click());
  const std::string target = dir_ / "c/haltbox";
  EXPECT_EQ(fixtures::ListNames(target), (std::vector<std::string>{"Readme.txt", "Setup.exe", "haltbox.exe"}));
  // The language builds lie in the source folder as .tsi files and are installed as haltbox.exe,
  // so comparing the bytes tells which one was taken.
  EXPECT_EQ(fixtures::ReadBytes(target + "/haltbox.exe"), fixtures::ReadBytes(BinDir() + "/en.tsi"));
  struct stat st;
  ASSERT_EQ(::stat((target + "/haltbox.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);  // still a program
  EXPECT_EQ(Read(UninstallKey, "DisplayName"), "Tamsel Haltbox");
  EXPECT_EQ(Read(UninstallKey, "UninstallString"), "C:\\haltbox\\Setup.exe");
  EXPECT_EQ(Read(RunKey, RunValueName), "");  // not ticked
  EXPECT_EQ(renderer_.Boxes,
            std::vector<std::string>{"Installation ready!: Installation is ready. Haltbox will now be run. Have phun!"});
  EXPECT_EQ(renderer_.Flags[0], MB_OK | MB_ICONINFORMATION);
  EXPECT_TRUE(Application().Terminated());
  EXPECT_EQ(form_->ExitCode(), 0);
  EXPECT_TRUE(StartedToolRuns());
}

TEST_F(SetupTest, WithOrWithoutTheFinalBackslashTheFolderIsTheSame) {
  // The target folder is there already, which must not count as a failure to create it.
  fixtures::MakeDirs(dir_ / "c/haltbox");
  form_->Text1->SetText("C:\\haltbox\\");
  form_->Check2->Click();
  ASSERT_TRUE(form_->Command1Click());
  // A backslash handled wrongly would show here as a second or differently named folder.
  EXPECT_EQ(fixtures::ListNames(dir_ / "c"), std::vector<std::string>{"haltbox"});
  EXPECT_EQ(Read(RunKey, RunValueName), "C:\\haltbox\\haltbox.exe");
  EXPECT_EQ(Read(UninstallKey, "UninstallString"), "C:\\haltbox\\Setup.exe");
  // The Run value has its autostart entry on the desktop.
  EXPECT_NE(fixtures::ReadBytes(dir_ / "config/autostart/haltbox.desktop").find("haltbox.exe"), std::string::npos);
}

TEST_F(SetupTest, DeutschInstallsTheGermanBuildWithLiesmichAndOverwrites) {
  fixtures::WriteBytes(dir_ / "c/haltbox/haltbox.exe", "an older build");
  // Points to another folder than the one installed to, so a rewritten value could not be mistaken
  // for the old one.
  RegWriteString(HKEY_LOCAL_MACHINE, RunKey, RunValueName, "C:\\old\\haltbox.exe");
  form_->Option2->SetChecked(true);
  ASSERT_TRUE(form_->Command1Click());
  const std::string target = dir_ / "c/haltbox";
  EXPECT_EQ(fixtures::ListNames(target), (std::vector<std::string>{"Liesmich.txt", "Setup.exe", "haltbox.exe"}));
  EXPECT_EQ(fixtures::ReadBytes(target + "/haltbox.exe"), fixtures::ReadBytes(BinDir() + "/de.tsi"));
  // If both builds had the same bytes, the comparison above would prove nothing about the choice
  // of language.
  EXPECT_NE(fixtures::ReadBytes(BinDir() + "/de.tsi"), fixtures::ReadBytes(BinDir() + "/en.tsi"));
  // Without the tick the earlier Run value stays.
  EXPECT_EQ(Read(RunKey, RunValueName), "C:\\old\\haltbox.exe");
}

TEST_F(SetupTest, AFolderThatCannotBeMadeStopsTheInstallerNamingIt) {
  // The first path fails because its parent folders do not exist and are not made on the way; the
  // second because a name of 300 characters is over the file system's limit of 255 bytes.
  const std::string cases[] = {"C:\\no\\such\\parent", "C:\\" + std::string(300, 'n')};
  for (const std::string& folder : cases) {
    form_->Text1->SetText(folder);
    EXPECT_FALSE(form_->Command1Click());
    EXPECT_EQ(renderer_.Boxes.back(), "Installation failed!: The folder " + folder + " cannot be created.");
  }
  EXPECT_EQ(renderer_.Flags.back(), MB_OK | MB_ICONERROR);
  EXPECT_EQ(form_->ExitCode(), 1);
  EXPECT_TRUE(Application().Terminated());
  // Not even the first part of "no\such\parent" was created.
  EXPECT_EQ(fixtures::ListNames(dir_ / "c"), std::vector<std::string>{});
  EXPECT_EQ(Read(UninstallKey, "DisplayName"), "");
}

TEST_F(SetupTest, AMissingSourceFileStopsTheInstallerAndWhatWasCopiedStays) {
  fixtures::TTempDir source;
  // Only the tool is in the source folder: its copy succeeds, and the next file, Setup.exe, is the
  // one that stops the installation.
  fixtures::WriteBytes(source / "en.tsi", "the tool");
  // Changed after the form was built and still effective, since the folder is read when Install is
  // clicked. SetUp puts it back for the next test.
  platform::Settings().ProgramDir = source.Path();
  EXPECT_FALSE(form_->Command1Click());
  EXPECT_EQ(renderer_.Boxes, std::vector<std::string>{"Installation failed!: The file " + source.Path() +
                                                       "\\Setup.exe cannot be copied to C:\\haltbox\\Setup.exe."});
  EXPECT_EQ(fixtures::ReadBytes(dir_ / "c/haltbox/haltbox.exe"), "the tool");
  EXPECT_EQ(fixtures::ListNames(dir_ / "c/haltbox"), std::vector<std::string>{"haltbox.exe"});
  // The registry entries come after the copies, so a failed copy leaves none.
  EXPECT_EQ(Read(UninstallKey, "DisplayName"), "");
}

TEST_F(SetupTest, UninstallRemovesTheEntriesOnlyAndTheInstallerStaysOpen) {
  form_->Check2->Click();
  ASSERT_TRUE(form_->Command1Click());
  // Waits for the lock first, as the tool can be found by its program file only once it really
  // runs.
  ASSERT_TRUE(StartedToolRuns());
  StopStartedTool();
  renderer_.Boxes.clear();
  // A second form stands for a later start of the installer: it has to find the entries without
  // anything remembered from the install.
  auto again = std::make_unique<TSetupForm>();
  again->Command2Click();
  EXPECT_EQ(Read(RunKey, RunValueName), "");
  EXPECT_EQ(Read(UninstallKey, "DisplayName"), "");
  EXPECT_EQ(fixtures::ListNames(dir_ / "c/haltbox"), (std::vector<std::string>{"Readme.txt", "Setup.exe", "haltbox.exe"}));
  // The autostart folder stays, but the desktop entry goes together with the Run value.
  EXPECT_EQ(fixtures::ListNames(dir_ / "config/autostart"), std::vector<std::string>{});
  const std::string message =
      "Uninstallation ready!: Uninstallation is now ready. Only the changes in the registry made by the "
      "installation are removed. Please delete the files manually.";
  EXPECT_EQ(renderer_.Boxes, std::vector<std::string>{message});
  // Without an earlier install: the same message.
  again->Command2Click();
  EXPECT_EQ(renderer_.Boxes.back(), message);
}

TEST_F(SetupTest, ExitChangesNothing) {
  form_->Command3Click();
  EXPECT_TRUE(Application().Terminated());
  EXPECT_EQ(fixtures::ListNames(dir_ / "c"), std::vector<std::string>{});
  // Nothing was started either, so TearDown finds no tool to stop.
  EXPECT_EQ(fixtures::ListNames(dir_.Path()).size(), 1u);  // c, no registry store
}

}  // namespace
