// A run that holds a password makes no core file, however it crashes: the
// built program gets SIGSEGV while it waits for the server's greeting, with
// no limit on core files and the system's core_pattern writing into its
// working folder. The same run without a password does leave a core there,
// which shows the test can see one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/fixtures/Program.h"
#include "tests/peers/Peers.h"

namespace {

std::string CorePattern() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  return pattern;
}

// Files of the folder whose names begin with "core".
int CoreFiles(const std::string& folder) {
  int count = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) count += std::string(e->d_name).rfind("core", 0) == 0;
    closedir(d);
  }
  return count;
}

struct TCrash {
  bool Signalled = false;  // SIGSEGV came while the run waited for the greeting
  int ExitCode = -1;
  bool CoreDumped = false;
  int CoreFiles = 0;
  std::string Output;
};

// A send to a server that accepts and never greets; SIGSEGV once the run
// is connecting.
TCrash CrashASend(bool withPassword) {
  peers::TScriptedServer silent([](peers::TConnection& c) { c.WaitForStop(); });
  peers::TTempDir folder;
  mkdir((folder / "out").c_str(), 0755);
  folder.Write("file.zip", std::string(100, 'z'));
  folder.Write("out/00e60001.flo", folder / "file.zip" + "\r\n");
  std::string ini = "OUTBOUND " + (folder / "out") +
                    "\r\nHOST 127.0.0.1\r\nOURZONE 2\r\nFROMEMAIL gate@example.net\r\n"
                    "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 60\r\nSMTPPORT " +
                    std::to_string(silent.Port()) + "\r\n";
  // A log-in goes only over TLS; the run waits for the greeting before it.
  ini += "SMTPTLS STARTTLS\r\n";
  if (withPassword) ini += "SMTPUSER gate\r\nSMTPPASSWORD core-Pa55-word\r\n";
  folder.Write("NETFERRY.INI", ini);
  fixtures::TLaunch launch{"netferry", folder.Path(), {"/SEND", "/SHUTDOWN"}, {}, {}};
  // Cores allowed in the folder; the sanitizers' run time would otherwise
  // take SIGSEGV itself or forbid cores.
  launch.Through = {"/bin/sh", "-c", "ulimit -c unlimited && exec \"$0\" \"$@\""};
  launch.Environment = {"ASAN_OPTIONS=detect_leaks=0:disable_coredump=0:handle_segv=0",
                        "UBSAN_OPTIONS=handle_segv=0"};
  TCrash crash;
  {
    fixtures::TProgram program(launch);
    program.Wait(30000, [&](pid_t pid, const std::string& out) {
      if (!crash.Signalled && out.find("SendActivity -- Connecting") != std::string::npos)
        crash.Signalled = ::kill(pid, SIGSEGV) == 0;
    });
    crash.ExitCode = program.ExitCode();
    crash.CoreDumped = program.CoreDumped();
    crash.Output = program.Out() + program.Err();
  }
  crash.CoreFiles = CoreFiles(folder.Path());
  return crash;
}

}  // namespace

TEST(CoreDump, ARunHoldingAPasswordLeavesNoCoreAndOneWithoutDoes) {
  const std::string pattern = CorePattern();
  // Only a pattern that names a file in the working folder can be checked
  // without writing a core into a place of the system.
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core_pattern \"" << pattern << "\" does not write into the working folder";

  const TCrash secret = CrashASend(true);
  ASSERT_TRUE(secret.Signalled) << secret.Output;
  EXPECT_EQ(secret.ExitCode, 1000 + SIGSEGV) << secret.Output;
  EXPECT_FALSE(secret.CoreDumped);
  EXPECT_EQ(secret.CoreFiles, 0);

  const TCrash plain = CrashASend(false);
  ASSERT_TRUE(plain.Signalled) << plain.Output;
  EXPECT_EQ(plain.ExitCode, 1000 + SIGSEGV) << plain.Output;
  EXPECT_TRUE(plain.CoreDumped);
  EXPECT_EQ(plain.CoreFiles, 1);
}
