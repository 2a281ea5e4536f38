#include "platform/forms/CloseRequest.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/forms/Controls.h"

namespace platform::forms {

namespace {

int pipeRead = -1;
int pipeWrite = -1;
// Counted, never reset: once a request has come, the next one ends the
// program even while the first is still being handled.
std::atomic<int> requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void OnCloseSignal(int signal) {
  if (requests.fetch_add(1) > 0) _exit(128 + signal);
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = ::write(pipeWrite, &number, 1);
  errno = savedErrno;
}

bool Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  pipeRead = fds[0];
  pipeWrite = fds[1];
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = OnCloseSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // One handler at a time, so two signals arriving together still count as
  // first and second.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signal);
  bool ok = true;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal ignored when the program started stays ignored: nohup asks
    // for a run that outlives its terminal.
    struct sigaction before = {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
  }
  return ok;
}

}  // namespace

bool InstallCloseRequestHandlers() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = Install(); });
  return installed;
}

int CloseRequestFd() { return pipeRead; }

int HandleCloseRequest() {
  if (pipeRead < 0) return 0;
  unsigned char numbers[16];
  int signal = 0;
  for (;;) {
    const ssize_t got = ::read(pipeRead, numbers, sizeof numbers);
    if (got > 0) {
      if (signal == 0) signal = numbers[0];
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (signal == 0) return 0;
  TForm* form = Application().MainForm();
  if (!form) {
    Application().Terminate();
  } else if (form->OnCloseRequest) {
    form->OnCloseRequest(*form);
  } else {
    form->Close();
  }
  return signal;
}

}  // namespace platform::forms
