/*
 * Sends real signals to forked children and checks how they become close requests for the window
 * thread. A signal makes a descriptor readable, and HandleCloseRequest then does the work outside
 * the signal handler. Each child returns a small number naming the first check that failed, and
 * the parent compares the exit code.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/forms/CloseRequest.h"
#include "platform/forms/Controls.h"

using namespace platform::forms;

namespace {

// Runs body in a forked child, whose exit code is the result: the handlers
// and the once-only request count then start fresh for every case, and the
// second request's immediate end cannot take the test runner with it.
int ExitCodeOfChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit leaves without the exit handlers and stdio flushing that the child inherited from the
  // test runner.
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A death by signal is moved above the range of exit codes: killed by SIGTERM gives 1015, while
  // an orderly end with 143 stays 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

bool Readable(int fd) {
  // A timeout of 0 makes this a look at the present state, without waiting.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

TEST(CloseRequest, FirstRequestRunsTheHandlerOnTheWindowThreadSecondEndsAtOnce) {
  struct Case { int first, second; };
  for (const Case& c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGINT}, Case{SIGHUP, SIGHUP}, Case{SIGHUP, SIGTERM}}) {
    const int code = ExitCodeOfChild([&] {
      if (CloseRequestFd() != -1 || HandleCloseRequest() != 0) return 1;
      // Installing twice must succeed and change nothing.
      if (!InstallCloseRequestHandlers() || !InstallCloseRequestHandlers() || CloseRequestFd() < 0) return 2;
      TForm main("Relaydesk");
      int requests = 0;
      main.OnCloseRequest = [&](TForm&) { ++requests; };
      Application().SetMainForm(&main);
      if (HandleCloseRequest() != 0 || Readable(CloseRequestFd())) return 3;
      ::raise(c.first);
      if (requests != 0) return 4;  // the signal handler itself runs nothing
      if (!Readable(CloseRequestFd())) return 5;
      // One signal is handed out once: this call returns its number, the next returns 0 and runs
      // no handler.
      if (HandleCloseRequest() != c.first || requests != 1) return 6;
      if (HandleCloseRequest() != 0 || requests != 1) return 7;
      ::raise(c.second);
      return 8;  // still alive after the second request
    });
    // The code comes from the second signal, so SIGHUP then SIGTERM gives 128 + 15 = 143; the
    // count is shared by all three signals.
    EXPECT_EQ(code, 128 + c.second) << c.first << " then " << c.second;
  }
}

TEST(CloseRequest, WithoutAHandlerTheMainFormClosesWithoutAFormTheLoopEnds) {
  EXPECT_EQ(ExitCodeOfChild([] {
              InstallCloseRequestHandlers();
              TForm main("Relaydesk");
              main.Show();
              Application().SetMainForm(&main);
              int wakes = 0;
              Application().SetWakeHandler([&] { ++wakes; });
              ::raise(SIGTERM);
              if (HandleCloseRequest() != SIGTERM) return 1;
              if (main.Visible() || wakes != 1) return 2;
              return 0;
            }),
            0);
  EXPECT_EQ(ExitCodeOfChild([] {
              InstallCloseRequestHandlers();
              // With no form to close, the request ends the loop directly.
              Application().SetMainForm(nullptr);
              int wakes = 0;
              Application().SetWakeHandler([&] { ++wakes; });
              ::raise(SIGINT);
              if (HandleCloseRequest() != SIGINT) return 1;
              return wakes == 1 && Application().Terminated() ? 0 : 2;
            }),
            0);
}
