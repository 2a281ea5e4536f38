// The built program and its renderer choice: with Qt's offscreen platform
// and no W32_HEADLESS it runs its window until a close request comes; with
// a DISPLAY nobody answers it goes headless instead of being aborted by Qt.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace {

std::string ProgramPath() {
  const char* binDir = std::getenv("NETFERRY_BIN_DIR");
  return std::string(binDir && *binDir ? binDir : "bin") + "/netferry";
}

// The program as a child, watched through a pidfd so that waiting for its
// end is one poll with a time limit.
class TChild {
 public:
  TChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
         const std::string& folder) {
    std::vector<std::string> args{ProgramPath()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    errPath_ = folder + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~TChild() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  bool Started() const { return pid_ > 0 && pidfd_ >= 0; }
  pid_t Pid() const { return pid_; }

  // Waits up to ms for the child's end: true once it has ended.
  bool WaitEnd(int ms) {
    if (ended_) return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return true;
  }
  int ExitCode() const { return exitCode_; }  // 1000 + N: ended by signal N
  std::string Stderr() const {
    std::ifstream in(errPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string ProcFile(const char* name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
  std::string errPath_;
};

// The test's environment without the display and platform settings, and
// with a program folder, editor, registry and power log of the test's own.
std::vector<std::string> ProgramEnvironment(const std::string& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("W32_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("QT_QPA_PLATFORM=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("W32_PROGRAM_DIR=" + folder);
  env.push_back("W32_EDITOR=/bin/true");
  env.push_back("W32_TERMINAL=/bin/true");
  env.push_back("W32_POWER_LOG=" + folder + "/power.log");
  env.push_back("W32_REGISTRY_DIR=" + folder + "/registry");
  env.push_back("W32_PHONEBOOK=" + folder + "/phonebook");
  env.push_back("W32_DIALUP_LIBRARY=" + folder + "/no-dialup-library.so");
  return env;
}

// SIGTERM has a handler of the program's (the close request) once the
// bit for it shows in the caught-signals mask.
bool CatchesSigterm(const TChild& child) {
  const std::string status = child.ProcFile("status");
  const std::size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

uint16_t Word(const std::string& bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

TEST(QtProgram, RunsItsWindowOffscreenUntilSentSigterm) {
  fixtures::TTempDir folder;
  std::vector<std::string> env = ProgramEnvironment(folder.Path());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  TChild child({}, env, folder.Path());
  ASSERT_TRUE(child.Started());

  // It stays up by itself...
  EXPECT_FALSE(child.WaitEnd(1500)) << "ended by itself with " << child.ExitCode() << "\n" << child.Stderr();
  // ...with Qt's offscreen platform loaded and its close request in place
  // (a slow start under the sanitizers is given time, in bounded steps).
  bool ready = false;
  for (int step = 0; step < 100 && !ready; ++step) {
    ready = child.ProcFile("maps").find("libqoffscreen") != std::string::npos && CatchesSigterm(child);
    if (!ready && child.WaitEnd(100)) break;
  }
  ASSERT_TRUE(ready) << child.Stderr();

  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  ASSERT_TRUE(child.WaitEnd(20000)) << "did not end after SIGTERM";
  EXPECT_EQ(child.ExitCode(), 0) << child.Stderr();
  EXPECT_EQ(child.Stderr().find("Runtime error"), std::string::npos) << child.Stderr();

  // The close request is the Exit button's handling, which saves the
  // window's position with the screen size of the renderer: Qt's.
  std::ifstream in(folder.Path() + "/netferry.POS", std::ios::binary);
  const std::string record((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(record.size(), 12u);
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  EXPECT_EQ(Word(record, 4), 624);
  EXPECT_EQ(Word(record, 6), 459);
  EXPECT_EQ(Word(record, 8), screen.width());
  EXPECT_EQ(Word(record, 10), screen.height());
}

TEST(QtProgram, WithADisplayNobodyAnswersItRunsHeadless) {
  struct stat info;
  if (::stat("/tmp/.X11-unix/X97", &info) == 0) GTEST_SKIP() << "a display :97 exists here";
  fixtures::TTempDir folder;
  std::vector<std::string> env = ProgramEnvironment(folder.Path());
  env.push_back("DISPLAY=:97");
  // Hangs up and ends at once: an unattended run from a scheduler.
  TChild child({"/HANGUP", "/SHUTDOWN"}, env, folder.Path());
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitEnd(20000)) << "did not end";
  EXPECT_EQ(child.ExitCode(), 0) << child.Stderr();
  EXPECT_EQ(child.Stderr().find("could not connect to display"), std::string::npos) << child.Stderr();
}
