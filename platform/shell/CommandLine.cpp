#include "platform/shell/CommandLine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/runtime/Secrets.h"
#include "platform/shell/CleanStart.h"

extern char** environ;

namespace platform::shell {

namespace {

// A stop request is seen within one pass.
constexpr int PassMs = 100;
// What an ended command may take to go after SIGTERM before SIGKILL.
constexpr int GraceMs = 500;
// Bytes read after the first line has ended, or after the command's exit,
// before the rest is left unread: output a command goes on writing
// endlessly must not hold the run.
constexpr std::size_t DrainLimit = 1 << 20;

int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

class TChild {
 public:
  ~TChild() {
    if (out_ >= 0) close(out_);
    if (pidfd_ >= 0) close(pidfd_);
  }

  bool Start(std::string_view commandLine) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    out_ = pipeFds[0];
    // Room for the whole line at once: a growing text would leave copies
    // of the secret behind in freed memory.
    Line.reserve(MaxLine + 1);
    const std::string command(commandLine);
    char sh[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const std::string folder = detail::StartFolder({});
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    // In a process group of its own, so that ending it reaches what it
    // started.
    posix_spawnattr_t attributes;
    detail::InitCleanStart(attributes, POSIX_SPAWN_SETPGROUP);

    const int rc = posix_spawn(&pid_, sh, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Without a pidfd the exit is seen at the next pass.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return true;
  }

  // Waits up to ms for output or the exit, and takes what came.
  void Pass(int ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    if (count > 0) poll(fds, count, ms);
    if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) ReadSome();
    Reap(false);
  }

  bool Exited() const { return exited_; }
  int Status() const { return status_; }

  // After the exit, what the pipe holds now; no wait for the end of a
  // stream that another process may still hold open.
  void TakeRest() {
    if (out_ < 0) return;
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    while (out_ >= 0 && ReadSome()) {
    }
  }

  // SIGTERM to the group, then SIGKILL once the grace is over; reaped.
  void End() {
    if (exited_) return;
    kill(-pid_, SIGTERM);
    const int64_t until = NowMs() + GraceMs;
    while (!exited_ && NowMs() < until) {
      if (pidfd_ >= 0) {
        pollfd fd{pidfd_, POLLIN, 0};
        poll(&fd, 1, static_cast<int>(until - NowMs()));
      } else {
        poll(nullptr, 0, 10);
      }
      Reap(false);
    }
    if (!exited_) {
      kill(-pid_, SIGKILL);
      Reap(true);
    }
  }

  std::string Line;
  bool LineEnded = false;
  bool TooLong = false;
  std::size_t MaxLine = 0;

 private:
  // One read; false at the end of the stream, on an error or when nothing
  // more is worth reading.
  bool ReadSome() {
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) CloseOutput();
      return false;
    }
    for (ssize_t i = 0; i < n && !LineEnded && !TooLong; ++i) {
      if (buffer[i] == '\n') LineEnded = true;
      else if (Line.size() == MaxLine) TooLong = true;
      else if (buffer[i] != '\r') Line += buffer[i];
    }
    if (LineEnded || TooLong) {
      dropped_ += static_cast<std::size_t>(n);
      if (dropped_ > DrainLimit) {
        CloseOutput();
        return false;
      }
    }
    return true;
  }

  void CloseOutput() {
    close(out_);
    out_ = -1;
  }

  void Reap(bool block) {
    if (exited_) return;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      exited_ = true;
      status_ = status;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace

TLineResult RunForFirstLine(std::string_view commandLine, uint32_t timeoutMs, std::size_t maxLine,
                            const std::atomic<bool>* stop) {
  TLineResult result;
  TChild child;
  child.MaxLine = maxLine;
  if (!child.Start(commandLine)) return result;
  const int64_t deadline = NowMs() + timeoutMs;
  while (!child.Exited()) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || (stop && stop->load())) {
      child.End();
      platform::WipeText(child.Line);
      result.Outcome = left <= 0 ? TLineOutcome::Timeout : TLineOutcome::Stopped;
      return result;
    }
    child.Pass(static_cast<int>(std::min<int64_t>(left, PassMs)));
  }
  child.TakeRest();
  const int status = child.Status();
  if (WIFSIGNALED(status)) {
    result.Outcome = TLineOutcome::Signal;
    result.Code = WTERMSIG(status);
  } else if (WEXITSTATUS(status) != 0) {
    result.Outcome = TLineOutcome::Exit;
    result.Code = WEXITSTATUS(status);
  } else if (child.TooLong) {
    result.Outcome = TLineOutcome::TooLong;
  } else if (child.Line.empty()) {
    result.Outcome = TLineOutcome::NoOutput;
  } else {
    result.Outcome = TLineOutcome::Line;
    result.Line = std::move(child.Line);
  }
  platform::WipeText(child.Line);
  return result;
}

}  // namespace platform::shell
