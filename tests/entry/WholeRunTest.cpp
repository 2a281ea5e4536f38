// Runs of the built program, headless, in a program folder of their own.
// Real clock: only bounds are asserted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

extern char** environ;

namespace {

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// NETFERRY_BIN_DIR, else the bin folder beside this test's folder.
std::string ProgramPath() {
  if (const char* binDir = std::getenv("NETFERRY_BIN_DIR"); binDir && *binDir) return std::string(binDir) + "/netferry";
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/bin/netferry";
}

struct TRun {
  int ExitCode = -1;  // 1000 + N: ended by signal N
  bool TimedOut = false;  // did not end in time and was asked to close (SIGTERM)
  std::string Out, Err;
  int64_t Ms = 0;
};

// Starts the program with the arguments, W32_PROGRAM_DIR = folder and the
// headless renderer; onOutput sees standard output as it grows and may
// signal the child. Waits at most timeoutMs.
TRun RunProgram(const std::string& folder, const std::vector<std::string>& arguments, int timeoutMs = 20000,
                const std::function<void(pid_t, const std::string&)>& onOutput = {},
                const std::vector<std::string>& extraEnv = {}) {
  TRun run;
  const std::string program = ProgramPath();
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("W32_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("W32_PROGRAM_DIR=" + folder);
  env.push_back("W32_HEADLESS=1");
  env.push_back("W32_EDITOR=/bin/true");
  env.push_back("W32_POWER_LOG=" + folder + "/power.log");
  // The dial-up library beside the program reads the test's phone book.
  env.push_back("W32_PHONEBOOK=" + folder + "/phonebook");
  // The servers are the test's own silent listener (see TSilentServer).
  env.push_back("W32_SERVICES=" + folder + "/services");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    run.Err = "cannot start " + program + ": " + std::to_string(rc);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  const int64_t start = NowMs();
  bool outOpen = true, errOpen = true;
  // Reads both streams until the child has closed them (it ended) or the
  // time is up; a child that overstays is asked to close, then killed.
  auto drain = [&](int64_t untilMs) {
    while (outOpen || errOpen) {
      const int64_t left = untilMs - NowMs();
      if (left <= 0) return;
      pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      if (fds[0].revents) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
          outOpen = false;
        } else {
          run.Out.append(buffer, static_cast<std::size_t>(got));
          if (onOutput) onOutput(pid, run.Out);
        }
      }
      if (fds[1].revents) {
        const ssize_t got = ::read(err[0], buffer, sizeof buffer);
        if (got <= 0) errOpen = false;
        else run.Err.append(buffer, static_cast<std::size_t>(got));
      }
    }
  };
  drain(start + timeoutMs);
  if (outOpen || errOpen) {
    run.TimedOut = true;
    ::kill(pid, SIGTERM);
    drain(NowMs() + 5000);
    if (outOpen || errOpen) ::kill(pid, SIGKILL);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.Ms = NowMs() - start;
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
}

bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

std::string LastLine(const std::string& output) {
  if (output.size() < 2) return "";
  const std::size_t from = output.rfind('\n', output.size() - 2);
  return output.substr(from == std::string::npos ? 0 : from + 1, output.size() - (from == std::string::npos ? 1 : from + 2));
}

// A loopback listener that never accepts: the kernel completes the
// handshake, so a session connects and then waits for a greeting that
// never comes.
class TSilentServer {
 public:
  TSilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~TSilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WholeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server.Port(), 0);
    const std::string port = std::to_string(server.Port());
    fixtures::WriteBytes(dir / "services", "smtp " + port + "/tcp\npop3 " + port + "/tcp\n");
  }
  // A send side with one file for one redirected system and a receive side
  // with its three settings.
  void WriteReadyIni(const std::string& extra = "") {
    fixtures::WriteSized(dir / "files/nodelist.zip", 1000);
    fixtures::WriteBytes(dir / "out/00e60001.flo", dir / "files/nodelist.zip" + "\r\n");
    fixtures::WriteBytes(dir / "NETFERRY.INI", "OUTBOUND " + dir / "out" +
                                                   "\r\nHOST 127.0.0.1\r\nNETTIMEOUT 2\r\nOURZONE 2\r\n"
                                                   "REDIRECT 2:230/1 node1@example.org Node One\r\n"
                                                   "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\n"
                                                   "POPPASSWORD secret\r\n" +
                                                   extra);
  }
  bool PositionSaved() const {
    for (const std::string& name : fixtures::ListNames(dir.Path()))
      if (name == "netferry.POS") return fixtures::ReadBytes(dir / name).size() == 12;
    return false;
  }
  TSilentServer server;
  fixtures::TTempDir dir;
};

TEST_F(WholeRunTest, HangupAndShutdownEndsAtOnce) {
  // The library beside the program finds nothing to hang up.
  const TRun run = RunProgram(dir.Path(), {"/HANGUP", "/SHUTDOWN"});
  EXPECT_FALSE(run.TimedOut);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_LT(run.Ms, 5000);
  EXPECT_EQ(run.Out, "GetActivity -- No connections\n");
  EXPECT_EQ(run.Err, "");
  // The early end skips the saving of the position.
  EXPECT_FALSE(PositionSaved());
}

TEST_F(WholeRunTest, HangupHangsUpEveryConnectionOfThePhoneBook) {
  fixtures::WriteBytes(dir / "phonebook", "[Office]\nSimulate = already online\n\n[Home]\nSimulate = online\n"
                                           "[Idle]\nSimulate = connected\n");
  const TRun run = RunProgram(dir.Path(), {"/HANGUP", "/SHUTDOWN"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "GetActivity -- Hanging up: Office\nGetActivity -- Hanging up: Home\n");
  EXPECT_EQ(run.Err, "");
}

TEST_F(WholeRunTest, TheDialupLibrarySettingNamesTheOneLibraryTried) {
  fixtures::WriteBytes(dir / "phonebook", "[Office]\nSimulate = online\n");
  // Set, it is the only library tried: one not there means no dial-up at all.
  TRun run = RunProgram(dir.Path(), {"/HANGUP", "/SHUTDOWN"}, 20000, {},
                        {"W32_DIALUP_LIBRARY=" + dir / "lib/librasapi32.so"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find("Netferry dial-up: "), std::string::npos) << run.Err;
  // A copy of the library elsewhere, named by the setting, is used.
  const std::string program = ProgramPath();
  fixtures::WriteBytes(dir / "lib/librasapi32.so",
                       fixtures::ReadBytes(program.substr(0, program.rfind('/')) + "/librasapi32.so"));
  run = RunProgram(dir.Path(), {"/HANGUP", "/SHUTDOWN"}, 20000, {},
                   {"W32_DIALUP_LIBRARY=" + dir / "lib/librasapi32.so"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "GetActivity -- Hanging up: Office\n");
  EXPECT_EQ(run.Err, "");
}

TEST_F(WholeRunTest, AutodialDialsBeforeTheTasksAndHangsUpAfterThem) {
  WriteReadyIni("AUTODIAL 1\r\nCONNECTTIME 10\r\n");
  fixtures::WriteBytes(dir / "phonebook", "[Provider]\nSimulate = connected after 1 second\n");
  const TRun run = RunProgram(dir.Path(), {"/AUTO", "/SHUTDOWN"});
  // The silent server answers neither side: the send did not complete.
  ASSERT_EQ(run.ExitCode, 4) << run.Err;
  EXPECT_TRUE(HasLine(run.Out, "GetActivity -- Dial entry: Provider")) << run.Out;
  EXPECT_TRUE(HasLine(run.Out, "GetActivity -- Dialling network..."));
  const std::size_t connected = run.Out.find("GetActivity -- Connected to network (");
  const std::size_t sent = run.Out.find("SendActivity -- Done");
  const std::size_t hungUp = run.Out.find("GetActivity -- Hanging up own connection");
  ASSERT_NE(connected, std::string::npos) << run.Out;
  ASSERT_NE(sent, std::string::npos) << run.Out;
  ASSERT_NE(hungUp, std::string::npos) << run.Out;
  EXPECT_LT(connected, sent);
  EXPECT_LT(sent, hungUp);
  // Found and minimised: the connected window is there headless too.
  EXPECT_FALSE(HasLine(run.Out, "GetActivity -- Could not mimimize connect window")) << run.Out;
  EXPECT_EQ(LastLine(run.Out), "GetActivity -- AUTOMATIC SHUTDOWN");
  EXPECT_EQ(run.Err, "");
}

TEST_F(WholeRunTest, ShutdownEndsTheRunAlsoWhenNothingWasStarted) {
  // Nothing asked for ends with 0; a side asked for whose settings cannot
  // be read tells cron with 2.
  const std::vector<std::pair<std::vector<std::string>, int>> lines = {
      {{"/SHUTDOWN"}, 0},
      {{"/send", "/shutdown"}, 2},  // no settings file: the send side is not ready
      {{"/GET/SHUTDOWN"}, 2},
      {{"/AUTO", "/SHUTDOWN", "/CFG:MISSING.INI"}, 2},
  };
  for (const auto& [arguments, code] : lines) {
    SCOPED_TRACE(arguments.front());
    const TRun run = RunProgram(dir.Path(), arguments);
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, code) << run.Err;
    EXPECT_LT(run.Ms, 10000);
    EXPECT_EQ(LastLine(run.Out), "GetActivity -- AUTOMATIC SHUTDOWN") << run.Out;
    EXPECT_TRUE(PositionSaved());
  }
}

TEST_F(WholeRunTest, AutoWithShutdownSendsGetsAndEnds) {
  WriteReadyIni();
  const TRun run = RunProgram(dir.Path(), {"/AUTO", "/SHUTDOWN"});
  // The silent server answers neither side: the send did not complete.
  EXPECT_EQ(run.ExitCode, 4) << run.Err;
  EXPECT_TRUE(HasLine(run.Out, "SendActivity -- 1 file(s) to be sent 1000 bytes.")) << run.Out;
  EXPECT_TRUE(HasLine(run.Out, "SendActivity -- Done"));
  EXPECT_TRUE(HasLine(run.Out, "GetActivity -- Done"));
  EXPECT_EQ(LastLine(run.Out), "GetActivity -- AUTOMATIC SHUTDOWN");
  EXPECT_NE(fixtures::ReadBytes(dir / "SEND.LOG").find("-- Done\r\n-- Logfile closed "), std::string::npos);
  EXPECT_NE(fixtures::ReadBytes(dir / "RECEIVE.LOG").find("-- Done\r\n-- Logfile closed "), std::string::npos);
  EXPECT_EQ(run.Err, "");
}

TEST_F(WholeRunTest, ABadSettingIsShownAndTheUnattendedRunStillEnds) {
  WriteReadyIni("OURZONE abc\r\n");
  const TRun run = RunProgram(dir.Path(), {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Err, "Netferry Mailer: 'abc' is not a valid integer value\n");
  EXPECT_EQ(LastLine(run.Out), "GetActivity -- AUTOMATIC SHUTDOWN");
}

TEST_F(WholeRunTest, TermWhileTheProgramPollsIsHandledAsExit) {
  WriteReadyIni();
  bool signalled = false;
  // The send has run once the program is in its loop, polling.
  const TRun run = RunProgram(dir.Path(), {"/SEND", "/PUT:30", "/CHECK:30"}, 20000,
                              [&](pid_t pid, const std::string& out) {
                                if (!signalled && HasLine(out, "SendActivity ")) {
                                  ::kill(pid, SIGTERM);
                                  signalled = true;
                                }
                              });
  ASSERT_TRUE(signalled) << run.Out;
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_LT(run.Ms, 10000);
  EXPECT_TRUE(PositionSaved());
  EXPECT_FALSE(HasLine(run.Out, "GetActivity -- AUTOMATIC SHUTDOWN"));
}

TEST_F(WholeRunTest, TermWhileASendWaitsForTheServerAbortsItAndClosesTheLog) {
  WriteReadyIni("NETTIMEOUT 60\r\n");
  bool signalled = false;
  const TRun run = RunProgram(dir.Path(), {"/SEND"}, 20000, [&](pid_t pid, const std::string& out) {
    if (!signalled && HasLine(out, "SendActivity -- Connecting")) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
  });
  ASSERT_TRUE(signalled) << run.Out;
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  // Well inside the 60 s the server would otherwise be waited for.
  EXPECT_LT(run.Ms, 15000);
  EXPECT_TRUE(HasLine(run.Out, "SendActivity -- Aborted, shutting down...")) << run.Out;
  const std::string log = fixtures::ReadBytes(dir / "SEND.LOG");
  EXPECT_NE(log.find("-- Aborted, shutting down...\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-- Logfile closed "), std::string::npos) << log;
  EXPECT_TRUE(PositionSaved());
}

TEST_F(WholeRunTest, WithoutArgumentsTheProgramStartsNothingAndWaitsUntilAskedToClose) {
  const TRun run = RunProgram(dir.Path(), {}, 2000);
  EXPECT_TRUE(run.TimedOut);
  EXPECT_EQ(run.Out, "");
  // Asked to close while idle, it closes as the Exit button does.
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(PositionSaved());
  // No task ran, so no log was opened.
  EXPECT_EQ(fixtures::ListNames(dir.Path()), (std::vector<std::string>{"netferry.POS", "services"}));
}

}  // namespace
