// The first line of a shell command within a bound: each outcome from a
// real /bin/sh, and the time bounds asserted only as bounds.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/CommandLine.h"

using namespace platform::shell;

namespace {

int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

struct TCase {
  const char* Command;
  TLineOutcome Outcome;
  int Code;
  const char* Line;
};

TEST(CommandLineTest, OutcomesOfRealCommands) {
  const TCase cases[] = {
      {"echo secret-token", TLineOutcome::Line, 0, "secret-token"},
      {"printf 'no-line-end'", TLineOutcome::Line, 0, "no-line-end"},
      {"printf 'crlf\\r\\nsecond\\n'", TLineOutcome::Line, 0, "crlf"},
      {"printf 'a b  c\\n'; echo more; echo lines", TLineOutcome::Line, 0, "a b  c"},
      {"echo printed; exit 3", TLineOutcome::Exit, 3, ""},
      {"exit 0", TLineOutcome::NoOutput, 0, ""},
      {"printf '\\nsecond\\n'", TLineOutcome::NoOutput, 0, ""},
      {"kill -9 $$", TLineOutcome::Signal, 9, ""},
      // Standard input is /dev/null: a command that reads it ends at once.
      {"cat", TLineOutcome::NoOutput, 0, ""},
      {"echo \"$NETFERRY_TEST_SECRET\"", TLineOutcome::Line, 0, "from-the-environment"},
  };
  setenv("NETFERRY_TEST_SECRET", "from-the-environment", 1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Command);
    const TLineResult r = RunForFirstLine(c.Command, 10000, 16384);
    EXPECT_EQ(r.Outcome, c.Outcome);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Line, c.Line);
  }
}

TEST(CommandLineTest, TheLineBoundIsExact) {
  const std::string fits = "head -c 16384 /dev/zero | tr '\\0' x; echo";
  TLineResult r = RunForFirstLine(fits, 10000, 16384);
  ASSERT_EQ(r.Outcome, TLineOutcome::Line);
  EXPECT_EQ(r.Line, std::string(16384, 'x'));
  r = RunForFirstLine("head -c 16385 /dev/zero | tr '\\0' x; echo", 10000, 16384);
  EXPECT_EQ(r.Outcome, TLineOutcome::TooLong);
  EXPECT_TRUE(r.Line.empty());
  // Endless output after the first line neither holds the run nor fills
  // memory: the pipe is closed on the writer, which then fails.
  const int64_t start = NowMs();
  r = RunForFirstLine("echo token; yes", 20000, 16384);
  EXPECT_NE(r.Outcome, TLineOutcome::Line);
  EXPECT_NE(r.Outcome, TLineOutcome::Timeout);
  EXPECT_LT(NowMs() - start, 10000);
}

TEST(CommandLineTest, AHangingCommandAndWhatItStartedAreEnded) {
  char pattern[] = "/tmp/netferry-cmd-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string pidFile = std::string(pattern) + "/pid";
  // The background sleep is in the command's group: ending it ends both.
  const std::string command = "sleep 60 & echo $! > " + pidFile + "; wait";
  const int64_t start = NowMs();
  const TLineResult r = RunForFirstLine(command, 1000, 16384);
  const int64_t took = NowMs() - start;
  EXPECT_EQ(r.Outcome, TLineOutcome::Timeout);
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 5000);
  std::ifstream in(pidFile);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  // SIGTERM reached it: it ends within the bound (its pidfd, readable at
  // its exit, is the event waited for), or it had already gone.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&exited, 1, 5000), 1) << "the background sleep still runs";
    close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
  std::remove(pidFile.c_str());
  rmdir(pattern);
}

TEST(CommandLineTest, AStopRequestEndsTheCommandWithinAPass) {
  char pattern[] = "/tmp/netferry-cmd-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string fifo = std::string(pattern) + "/started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  // The stop comes once the command runs: it says so through the FIFO.
  std::thread stopper([&] {
    std::ifstream started(fifo);
    std::string line;
    std::getline(started, line);
    stop = true;
  });
  const int64_t start = NowMs();
  const TLineResult r = RunForFirstLine("echo up > " + fifo + "; sleep 60", 30000, 16384, &stop);
  stopper.join();
  EXPECT_EQ(r.Outcome, TLineOutcome::Stopped);
  EXPECT_LT(NowMs() - start, 5000);
  std::remove(fifo.c_str());
  rmdir(pattern);
}

}  // namespace
