/*
 * Starts a program without a shell, in a process group of its own, and follows it through a pidfd,
 * so that one poll watches its end, its output and a cancel descriptor together. A TCommand goes
 * through Start, then Wait, then End when Wait gave anything but enExited. The flag reaped_ tells
 * whether a child is still waiting to be collected, and the destructor ends and closes whatever an
 * early return leaves behind. RunCommand is the blocking form, with a time limit and no
 * cancelling.
 */
#include "platform/dialup/library/Commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace rasapi {

namespace {

constexpr std::size_t MaxOutputBytes = 4096;
constexpr int EndGraceMs = 2000;

// Monotonic time, so that setting the wall clock neither cuts nor stretches a timeout.
int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Goes through syscall, so no wrapper from the C library is needed. The descriptor polls readable
// once the process has ended.
int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// End has to come first: it waits on pidFd_, which Close gives up.
TCommand::~TCommand() {
  End();
  Close();
}

void TCommand::Close() {
  if (pidFd_ >= 0) ::close(pidFd_);
  if (outFd_ >= 0) ::close(outFd_);
  pidFd_ = outFd_ = -1;
}

bool TCommand::Start(const std::vector<std::string>& argv, bool captureOutput) {
  if (argv.empty()) return false;
  int out[2] = {-1, -1};
  // Close-on-exec keeps both ends of the pipe out of started programs; the dup2 below gives the
  // child its descriptor 1 without that flag.
  if (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, with the signals the program blocks or ignores back
  // to their defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held its own copy of the write end, the pipe could never report end of file.
  if (captureOutput) ::close(out[1]);
  if (rc != 0) {
    if (captureOutput) ::close(out[0]);
    return false;
  }
  // The members change only after a successful spawn, so after a failed first Start reaped_ is
  // still true and End does nothing.
  pid_ = pid;
  reaped_ = false;
  pidFd_ = PidFdOpen(pid);
  outFd_ = captureOutput ? out[0] : -1;
  output_.clear();
  return true;
}

TCommand::TEnd TCommand::Wait(int cancelFd, int timeoutMs, int& exitCode) {
  if (reaped_) return enFailed;
  const int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {pidFd_, POLLIN, 0};
    const int cancelIndex = cancelFd >= 0 ? static_cast<int>(n) : -1;
    if (cancelFd >= 0) fds[n++] = {cancelFd, POLLIN, 0};
    const int outIndex = outFd_ >= 0 ? static_cast<int>(n) : -1;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    int wait = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return enTimedOut;
      wait = static_cast<int>(left);
    }
    const int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) return enFailed;
    if (ready <= 0) continue;
    if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP))) {
      char buffer[1024];
      const ssize_t got = ::read(outFd_, buffer, sizeof buffer);
      // Output past the limit is still read but dropped, so the program does not block on a full
      // pipe. With 4000 bytes held and 1024 read, 96 are kept.
      if (got > 0 && output_.size() < MaxOutputBytes)
        output_.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), MaxOutputBytes - output_.size()));
      if (got <= 0) {
        ::close(outFd_);
        outFd_ = -1;
      }
      continue;  // the output first, then the end
    }
    // Only polled, not read, so the descriptor stays readable. Checked before the exit: when both
    // are ready, the cancel wins.
    if (cancelIndex >= 0 && (fds[cancelIndex].revents & POLLIN)) return enCancelled;
    if (fds[0].revents & POLLIN) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) != pid_) return enFailed;
      reaped_ = true;
      // The shell's convention: exit(3) gives 3, an end by SIGKILL (9) gives 137.
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return enExited;
    }
  }
}

void TCommand::End() {
  // Once the child is collected its number may belong to another process, so no signal may be sent
  // to it.
  if (reaped_) return;
  ::kill(-pid_, SIGTERM);
  pollfd fd{pidFd_, POLLIN, 0};
  ::poll(&fd, 1, EndGraceMs);
  // Whatever is left of the group goes too; the unreaped leader keeps the
  // group's number from being reused meanwhile.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool RunCommand(const std::vector<std::string>& argv, int timeoutMs, std::string* output) {
  TCommand command;
  if (!command.Start(argv, output != nullptr)) return false;
  int exitCode = -1;
  const TCommand::TEnd end = command.Wait(-1, timeoutMs, exitCode);
  if (end != TCommand::enExited) {
    command.End();
    return false;
  }
  if (output) *output = command.Output();
  return exitCode == 0;
}

}  // namespace rasapi
