// Runs of the built program, headless, in a program folder of their own.
// Real clock: only bounds are asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Program.h"
#include "tests/peers/Peers.h"

namespace {

using fixtures::TRun;

TRun RunProgram(const std::string& folder, const std::vector<std::string>& arguments, int timeoutMs = 20000,
                const std::function<void(pid_t, const std::string&)>& onOutput = {},
                const std::vector<std::string>& extraEnv = {}) {
  return fixtures::RunProgram({"netferry", folder, arguments, extraEnv, {}}, timeoutMs, onOutput);
}

// The line a headless run begins with on standard error.
std::string Notice(const std::string& what) { return "Netferry Mailer 2.00 headless: " + what + "; SIGTERM ends it\n"; }
const std::string HangUpNotice =
    Notice("hang up every dial-up connection; no send or get at start; no polling; /SHUTDOWN: ends after the hang-up");
const std::string AutoNotice =
    Notice("send and get once; no polling; /SHUTDOWN: ends once the started sends and gets are done");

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
  void WriteReadyIni(const std::string& extra = "", int netTimeout = 2) {
    fixtures::WriteSized(dir / "files/nodelist.zip", 1000);
    fixtures::WriteBytes(dir / "out/00e60001.flo", dir / "files/nodelist.zip" + "\r\n");
    fixtures::WriteBytes(dir / "NETFERRY.INI", "OUTBOUND " + dir / "out" + "\r\nHOST 127.0.0.1\r\nNETTIMEOUT " +
                                                   std::to_string(netTimeout) + "\r\nOURZONE 2\r\n"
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
  EXPECT_EQ(run.Err, HangUpNotice);
  // The early end skips the saving of the position.
  EXPECT_FALSE(PositionSaved());
}

TEST_F(WholeRunTest, HangupHangsUpEveryConnectionOfThePhoneBook) {
  fixtures::WriteBytes(dir / "phonebook", "[Office]\nSimulate = already online\n\n[Home]\nSimulate = online\n"
                                           "[Idle]\nSimulate = connected\n");
  const TRun run = RunProgram(dir.Path(), {"/HANGUP", "/SHUTDOWN"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "GetActivity -- Hanging up: Office\nGetActivity -- Hanging up: Home\n");
  EXPECT_EQ(run.Err, HangUpNotice);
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
  const std::string program = fixtures::ProgramPath("netferry");
  fixtures::WriteBytes(dir / "lib/librasapi32.so",
                       fixtures::ReadBytes(program.substr(0, program.rfind('/')) + "/librasapi32.so"));
  run = RunProgram(dir.Path(), {"/HANGUP", "/SHUTDOWN"}, 20000, {},
                   {"W32_DIALUP_LIBRARY=" + dir / "lib/librasapi32.so"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "GetActivity -- Hanging up: Office\n");
  EXPECT_EQ(run.Err, HangUpNotice);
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
  EXPECT_EQ(run.Err, AutoNotice);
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
  EXPECT_EQ(run.Err, AutoNotice);
}

TEST_F(WholeRunTest, TextFilesThatAreDevicesAreUnreadableAndTheRunEndsPromptly) {
  struct TCase {
    const char* What;
    std::string Link;  // a name in the program folder made a link to /dev/zero
    std::vector<std::string> Arguments;
    std::vector<std::string> Environment;
    std::string Line;  // shown on the way
    int ExitCode;      // unreadable settings: 2; the silent server: the side's code
  } cases[] = {
      {"settings", "NETFERRY.INI", {"/AUTO", "/SHUTDOWN"}, {}, "SendActivity -- Error reading configuration NETFERRY.INI", 2},
      {"/CFG:", "", {"/AUTO", "/SHUTDOWN", "/CFG:/dev/zero"}, {}, "SendActivity -- Error reading configuration /DEV/ZERO", 2},
      {"filters", "netferry.FLT", {"/GET", "/SHUTDOWN"}, {}, "GetActivity -- Done", 5},
      {"services", "", {"/AUTO", "/SHUTDOWN"}, {"W32_SERVICES=/dev/zero"}, "SendActivity -- Done", 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    for (const char* name : {"NETFERRY.INI", "netferry.FLT"}) std::remove((dir / name).c_str());
    WriteReadyIni();
    if (!c.Link.empty()) {
      std::remove((dir / c.Link).c_str());
      ASSERT_EQ(::symlink("/dev/zero", (dir / c.Link).c_str()), 0);
    }
    const TRun run = fixtures::RunProgram({"netferry", dir.Path(), c.Arguments, c.Environment, {}}, 20000);
    EXPECT_FALSE(run.TimedOut) << run.Out;
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_LT(run.Ms, 10000);
    EXPECT_TRUE(HasLine(run.Out, c.Line)) << run.Out;
    EXPECT_EQ(LastLine(run.Out), "GetActivity -- AUTOMATIC SHUTDOWN") << run.Out;
  }
}

TEST_F(WholeRunTest, ABadSettingIsShownAndTheUnattendedRunStillEnds) {
  WriteReadyIni("OURZONE abc\r\n");
  const TRun run = RunProgram(dir.Path(), {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Err, Notice("send once; no polling; /SHUTDOWN: ends once the started sends and gets are done") +
                         "Netferry Mailer: 'abc' is not a valid integer value\n");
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

TEST_F(WholeRunTest, HelpAndVersionAnswerAtOnceWithoutWindowSettingsOrFiles) {
  // A display that would work, and settings that would be read: neither is
  // touched.
  fixtures::WriteBytes(dir / "NETFERRY.INI", "OURZONE abc\r\n");
  const std::vector<std::string> before = fixtures::ListNames(dir.Path());
  const struct {
    std::vector<std::string> Arguments;
    std::string Head;
  } cases[] = {
      {{"--help"}, "Usage: netferry [SWITCH]...\n"},
      {{"--version"}, "Netferry Mailer 2.00\nbuild "},
      {{"/AUTO", "/SHUTDOWN", "--version"}, "Netferry Mailer 2.00\nbuild "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments.back());
    const TRun run = RunProgram(dir.Path(), c.Arguments, 10000, {}, {"QT_QPA_PLATFORM=offscreen", "W32_HEADLESS="});
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out.rfind(c.Head, 0), 0u) << run.Out;
    EXPECT_EQ(run.Out.find("Activity --"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err, "");
    EXPECT_LT(run.Ms, 5000);
    EXPECT_EQ(fixtures::ListNames(dir.Path()), before);
  }
}

TEST_F(WholeRunTest, WithoutArgumentsTheProgramStartsNothingAndWaitsUntilAskedToClose) {
  const TRun run = RunProgram(dir.Path(), {}, 2000);
  EXPECT_TRUE(run.TimedOut);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, Notice("no send or get at start; no polling; no /SHUTDOWN: runs until closed"));
  // Asked to close while idle, it closes as the Exit button does.
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(PositionSaved());
  // No task ran, so no log was opened.
  EXPECT_EQ(fixtures::ListNames(dir.Path()), (std::vector<std::string>{"netferry.POS", "services"}));
}

// The signals the program handles, from its /proc status line (SigCgt,
// SigIgn).
uint64_t SignalMask(const fixtures::TProgram& program, const std::string& field) {
  const std::string status = program.ProcFile("status");
  const std::size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

TEST_F(WholeRunTest, UnderNohupAHangupIsIgnoredAndTermStillCloses) {
  fixtures::TProgram program({"netferry", dir.Path(), {}, {}, {"/usr/bin/nohup"}});
  ASSERT_TRUE(program.Started());
  const auto bit = [](int signal) { return uint64_t{1} << (signal - 1); };
  // Ready once its close request is in place (bounded steps under the sanitizers).
  bool ready = false;
  for (int step = 0; step < 200 && !ready; ++step)
    ready = (SignalMask(program, "SigCgt") & bit(SIGTERM)) != 0 || program.Wait(50);
  ASSERT_TRUE(ready && !program.Wait(0)) << program.Err();
  EXPECT_NE(SignalMask(program, "SigIgn") & bit(SIGHUP), 0u);
  EXPECT_EQ(SignalMask(program, "SigCgt") & bit(SIGHUP), 0u);
  ASSERT_EQ(::kill(program.Pid(), SIGHUP), 0);
  EXPECT_FALSE(program.Wait(1000)) << "ended by SIGHUP: " << program.ExitCode();
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  ASSERT_TRUE(program.Wait(20000));
  EXPECT_EQ(program.ExitCode(), 0) << program.Err();
  EXPECT_TRUE(PositionSaved());
}

// A server whose greeting never ends: floods standard output with its
// lines, far past what a pipe holds.
peers::TScriptedServer::TScript EndlessGreeting() {
  return [](peers::TConnection& c) {
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "220-" + std::string(120, 'y') + "\r\n";
    while (c.Send(burst)) {
    }
  };
}

TEST_F(WholeRunTest, AReaderThatStopsReadingHoldsUpNeitherTheTimeOutNorTheCloseRequest) {
  const auto serve = [&](const peers::TScriptedServer& server) {
    const std::string port = std::to_string(server.Port());
    fixtures::WriteBytes(dir / "services", "smtp " + port + "/tcp\npop3 " + port + "/tcp\n");
  };
  // The unattended run ends by itself: after more lines than the pipe
  // holds the server goes silent, and NETTIMEOUT gives it up. A reply whose
  // lines come for longer than NETTIMEOUT is too long: 10 s keep the 900
  // lines well inside it even where the sanitizers run on a loaded machine.
  WriteReadyIni("", 10);
  {
    peers::TScriptedServer fillThenSilent([](peers::TConnection& c) {
      std::string lines;
      for (int i = 0; i < 900; ++i) lines += "220-" + std::string(120, 'f') + "\r\n";
      c.Send(lines);
      c.WaitForStop();
    });
    serve(fillThenSilent);
    fixtures::TLaunch launch{"netferry", dir.Path(), {"/SEND", "/SHUTDOWN"}, {}, {}};
    launch.ReadOutput = false;
    fixtures::TProgram program(launch);
    ASSERT_TRUE(program.Wait(40000)) << "held by its standard output";
    // The send timed out: the run says so.
    EXPECT_EQ(program.ExitCode(), 4) << program.Err();
    const std::string log = fixtures::ReadBytes(dir / "SEND.LOG");
    EXPECT_EQ(log.find("-- Reply too long"), std::string::npos);
    EXPECT_NE(log.find("<- 220-fff"), std::string::npos);
    EXPECT_NE(log.find("-- Done\r\n-- Logfile closed "), std::string::npos) << log.substr(log.size() - 300);
  }
  // A close request is handled while standard output stays full.
  peers::TScriptedServer flood(EndlessGreeting());
  serve(flood);
  std::remove((dir / "SEND.LOG").c_str());
  fixtures::TLaunch launch{"netferry", dir.Path(), {"/SEND"}, {}, {}};
  launch.ReadOutput = false;
  fixtures::TProgram program(launch);
  bool done = false;
  for (int step = 0; step < 400 && !done; ++step)
    done = (::access((dir / "SEND.LOG").c_str(), F_OK) == 0 &&
            fixtures::ReadBytes(dir / "SEND.LOG").find("-- Logfile closed ") != std::string::npos) ||
           program.Wait(50);
  ASSERT_TRUE(done && !program.Wait(0)) << program.Err();
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  ASSERT_TRUE(program.Wait(10000)) << "SIGTERM was not handled";
  EXPECT_EQ(program.ExitCode(), 0) << program.Err();
  EXPECT_TRUE(PositionSaved());
}

}  // namespace
