/*
 * Starts and talks to the helper processes and loopback sockets that tests use as peers. A child
 * runs with its stdin and stdout on pipes: the constructor forks it, ReadLine gathers its output,
 * WriteLine sends it commands, and Wait or Stop reaps it. ReadPort takes a child's first line as
 * its listening port, so it has to run before anything else reads that output. The port helpers
 * share BindLoopback, where 0 means failure, and descriptors hold -1 once closed, which makes
 * repeated clean-up harmless.
 */
#include "tests/peers/Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/runtime/Settings.h"
#include "tests/fixtures/TempDir.h"
#include "tests/peers/Bound.h"

extern char** environ;

namespace peers {

TPortLock::TPortLock() {
  const std::string folder = "/tmp/netferry-port-locks";
  // Shared by every user's tests: sticky and writable by all.
  if (mkdir(folder.c_str(), 01777) == 0) chmod(folder.c_str(), 01777);
  // Below the ephemeral range (32768 on), so port-0 listeners never take it.
  constexpr int first = 20000, count = 10000;
  // Mixing the process id with the time starts tests that run side by side at different places in
  // the range.
  std::mt19937 random(static_cast<unsigned>(getpid() ^ NowMs()));
  // After 200 failed tries port_ stays 0 and lockFd_ stays -1, so the caller has to check Port().
  for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
    const int port = first + static_cast<int>(random() % count);
    const std::string name = folder + "/" + std::to_string(port);
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The lock belongs to the open descriptor and not to the file's existence: it ends when the
    // descriptor closes, even in a crash, so leftover files in the folder block nobody.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    // Free right now, too: another program may use it without our lock.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int one = 1;
    // Lets the bind succeed while old connections of an earlier server linger in TIME_WAIT; a port
    // with a live listener still fails.
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(probe);
    if (!free) {
      close(fd);
      continue;
    }
    port_ = static_cast<uint16_t>(port);
    lockFd_ = fd;
  }
}

TPortLock::~TPortLock() {
  if (lockFd_ >= 0) close(lockFd_);
}

// path_ needs dir_ built first, and old_ is saved before the body replaces the setting. Nested
// instances must end in reverse order, or an outer path comes back too early.
TServicesFile::TServicesFile(uint16_t smtpPort, uint16_t pop3Port, std::string_view extraLines)
    : path_(dir_ / "services"), old_(platform::Settings().Services) {
  std::string content = "# services of one test\n";
  if (smtpPort) content += "smtp\t\t" + std::to_string(smtpPort) + "/tcp\t\tmail\n";
  if (pop3Port) content += "pop3\t\t" + std::to_string(pop3Port) + "/tcp\t\tpop-3\n";
  content += std::string(extraLines);
  dir_.Write("services", content);
  platform::Settings().Services = path_;
}

TServicesFile::~TServicesFile() { platform::Settings().Services = old_; }

TChildProcess::TChildProcess(const std::vector<std::string>& argv, bool mergeStderr,
                             const std::vector<std::string>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const std::string& entry : environment) {
    if (entry.find('=') == std::string::npos) continue;
    // The name keeps its "=", so that "TZ=UTC" replaces "TZ=..." but leaves "TZDIR=..." alone. For
    // "TZ=" the entry is no longer than the name, so the old value is erased and nothing is added.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
              env.end());
    if (entry.size() > name.size()) env.push_back(entry);
  }
  std::vector<char*> envp;
  // These pointers reach into the strings of env, which must not change from here until execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps other children from inheriting these ends; a stray copy of the write end
  // would keep this child's stdin from ever ending. The dup2 copies below do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal will come any more; the changed
    // parent id reveals that.
    if (getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (mergeStderr) dup2(out[1], 2);
    // There is no PATH search, so argv[0] must be a path. A failed exec still counts as Started()
    // and shows only as an early end of output and exit code 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends, above all out[1]: while it held that open, reading
  // would never reach the end of the output.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

TChildProcess::~TChildProcess() { Stop(); }

bool TChildProcess::WriteLine(std::string_view line) {
  if (in_ < 0) return false;
  // A child that has ended makes the write fail with EPIPE; the SIGPIPE it
  // raises is held on this thread and taken, so it never ends the test.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const std::string bytes = std::string(line) + "\n";
  bool written = true;
  for (std::size_t done = 0; done < bytes.size() && written;) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  if (!written && errno == EPIPE) {
    // The zero timeout returns at once if no signal is pending. This has to happen before the old
    // mask is restored, which would deliver the SIGPIPE.
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

uint16_t ReadPort(TChildProcess& process) {
  if (!process.Started()) return 0;
  const std::optional<std::string> line = process.ReadLine();
  // At most five digits keeps stoi within int; "65536" or "99999" passes here and becomes 0 below.
  if (!line || line->empty() || line->size() > 5 ||
      !std::all_of(line->begin(), line->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const int port = std::stoi(*line);
  return port < 65536 ? static_cast<uint16_t>(port) : 0;
}

std::string JsonQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  if (access(path.c_str(), F_OK) != 0) return lines;
  const std::string text = fixtures::ReadBytes(path);
  // Text after the last LF is left out, so a line the peer is still writing is not returned half
  // done: "a\nb" gives only "a".
  for (std::size_t from = 0, lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    lines.push_back(text.substr(from, lf - from));
  return lines;
}

// One read may bring several lines or part of one; pending_ keeps the rest for the next call. A
// last line without LF is never returned, but Output() has it. The deadline is fixed once, so
// output trickling in does not extend it.
std::optional<std::string> TChildProcess::ReadLine(int boundMs) {
  const int64_t end = NowMs() + boundMs;
  for (;;) {
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, RemainingMs(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    output_.append(chunk, static_cast<std::size_t>(n));
  }
}

int TChildProcess::Wait(int boundMs) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const int64_t end = NowMs() + boundMs;
  while (out_ >= 0 && RemainingMs(end) > 0) {
    std::optional<std::string> line = ReadLine(RemainingMs(end));
    // No line while out_ is still open means the bound passed; at the end of the output ReadLine
    // has set out_ to -1.
    if (!line && out_ >= 0) break;
  }
  if (out_ >= 0) return -1;
  if (waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
  return reaped_ ? status_ : -1;
}

void TChildProcess::Stop() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  // Once reaped, the process id may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGTERM);
    // A pidfd shows the end without polling waitpid; SIGKILL after the bound.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, PeerBoundMs) == 0) kill(pid_, SIGKILL);
      close(pidfd);
    }
    if (waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

// A negative fd gives 0, so callers can pass the result of socket() unchecked. With port 0 the
// system picks one, and getsockname writes it over the 0 in the address.
uint16_t BindLoopback(int fd, TLoopback loopback, uint16_t port) {
  if (fd < 0) return 0;
  if (loopback == TLoopback::V4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return 0;
    return ntohs(a.sin_port);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    return 0;
  return ntohs(a.sin6_port);
}

TRefusingPort::TRefusingPort(TLoopback loopback, uint16_t port) {
  fd_ = socket(loopback == TLoopback::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 never counts as held, since the caller must name the port that is to refuse.
  held_ = port != 0 && BindLoopback(fd_, loopback, port) == port;
}

TRefusingPort::~TRefusingPort() {
  if (fd_ >= 0) close(fd_);
}

bool Ipv6LoopbackAvailable() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A missing address family and a missing ::1 address both end as 0 here.
  const bool bound = BindLoopback(fd, TLoopback::V6) != 0;
  if (fd >= 0) close(fd);
  return bound;
}

uint16_t RefusedPort(TLoopback loopback) {
  const int fd = socket(loopback == TLoopback::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = BindLoopback(fd, loopback);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace peers
