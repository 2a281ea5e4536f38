/*
 * Starts a program with posix_spawn, gathers its standard error through a pipe and reaps it. The
 * constructor leaves pid_ at -1 when the start fails, and the other methods test for that.
 * WaitForError and Wait both read from the one pipe into error_, so text taken by either stays
 * searchable. Running and Wait share reaped_ and code_: once the process is reaped, its pid is
 * neither waited for nor signalled again. There is no locking, so one thread should use an object.
 */
#include "tests/haltbox/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace halttest {

namespace {

// The monotonic clock keeps the limits right when the system time is changed during a wait.
int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

std::string BuiltProgram(const std::string& name) {
  const char* bin = std::getenv("NETFERRY_BIN_DIR");
  return std::string(bin ? bin : ".") + "/" + name;
}

TChild::TChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Compares up to and including '=', so an added HOME=/x replaces HOME=/root but leaves
    // HOMEDIR=/y alone. Added entries need their '=' for this to work.
    for (const std::string& added : environment)
      if (entry.compare(0, added.find('=') + 1, added, 0, added.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  // The pointers refer into the strings of env, so env must not change from here until the spawn.
  // The same goes for args and argv below.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the program; the copy made by dup2 as
  // descriptor 2 stays open in it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // This process has closed its own write end by now; otherwise reading would not reach an end
  // when the program closes standard error.
  errFd_ = fds[0];
}

// A program still running when the test leaves is killed and reaped, so a failed assertion leaves
// no process behind.
TChild::~TChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) ::close(errFd_);
}

// The text is looked for before the time is checked, so text read earlier succeeds even with a
// limit of 0.
bool TChild::WaitForError(const std::string& text, int limitMs) {
  const int64_t end = NowMs() + limitMs;
  while (error_.find(text) == std::string::npos) {
    const int64_t left = end - NowMs();
    if (left <= 0 || errFd_ < 0) return false;
    pollfd p{errFd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // anew.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(errFd_, buffer, sizeof buffer);
    if (got <= 0) return error_.find(text) != std::string::npos;  // the program closed it
    error_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool TChild::Running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  reaped_ = true;
  // Exit codes end at 255, so adding 1000 keeps signals apart: SIGTERM (15) gives 1015.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return false;
}

int TChild::Wait(int limitMs) {
  if (pid_ <= 0) return -1;
  // The end is seen as the end of standard error (unless a child of the
  // program holds it too), then reaped.
  const int64_t end = NowMs() + limitMs;
  while (!reaped_) {
    if (!Running()) break;
    const int64_t left = end - NowMs();
    if (left <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Keeps the destructor from signalling a pid that the system may have given to another
      // process. code_ is still -1, so a later Wait also returns -1.
      reaped_ = true;
      return -1;
    }
    if (errFd_ >= 0) {
      pollfd p{errFd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so that the end of the program is noticed even when another
      // process keeps the pipe open. Reading meanwhile keeps a talkative program from blocking on
      // a full pipe.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 20))) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(errFd_, buffer, sizeof buffer);
        if (got > 0) error_.append(buffer, static_cast<std::size_t>(got));
        if (got <= 0) {
          ::close(errFd_);
          errFd_ = -1;
        }
      }
    } else {
      // Standard error is closed: the program is ending; wait for it.
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) {
        reaped_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
    }
  }
  return code_;
}

}  // namespace halttest
