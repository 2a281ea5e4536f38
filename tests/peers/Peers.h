// Real peers for tests, started on loopback by the test itself: a scripted
// TCP server (for faults no real server makes), aiosmtpd as an SMTP server,
// Dovecot as a POP3 server with a private configuration, plus the
// services file and temporary folders they need. Every wait here is
// bounded, so a broken peer fails a test instead of hanging it.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fixtures/TempDir.h"

namespace peers {

// Real-time bound of every wait of a peer.
constexpr int PeerBoundMs = 20000;

// Debian's python3, which sees Debian's packages; the one on PATH may not.
constexpr const char* PythonPath = "/usr/bin/python3";

// The text as a JSON string: a script's options are the test's own paths
// and names, so escaping quotes and backslashes is enough.
std::string JsonQuoted(const std::string& text);

// The lines of a file a peer appends to, without their LFs; none when it
// does not exist yet.
std::vector<std::string> ReadLines(const std::string& path);

// The shared temporary folder, kept under /tmp: the servers' unprivileged
// users must be able to reach it, whatever $TMPDIR is.
class TTempDir : public fixtures::TTempDir {
 public:
  TTempDir() : fixtures::TTempDir("/tmp") {}
};

// A loopback port for a server that cannot be handed port 0 (Dovecot): from
// a range outside the system's ephemeral ports, held through a lock file so
// that tests running side by side never pick the same one.
class TPortLock {
 public:
  TPortLock();
  ~TPortLock();
  TPortLock(const TPortLock&) = delete;
  TPortLock& operator=(const TPortLock&) = delete;
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int lockFd_ = -1;
};

// Points the platform settings' services file at a file of its own that
// maps smtp and pop3 to the given ports (0: the service is left out), plus
// any extra lines; restores the setting afterwards.
class TServicesFile {
 public:
  TServicesFile(uint16_t smtpPort, uint16_t pop3Port, std::string_view extraLines = {});
  ~TServicesFile();
  TServicesFile(const TServicesFile&) = delete;
  TServicesFile& operator=(const TServicesFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  TTempDir dir_;
  std::string path_;
  std::string old_;
};

// A child process with its standard input held open (closing it asks
// well-behaved children to end) and its standard output readable by line.
// Stopped with SIGTERM (SIGKILL after the bound) and reaped on destruction;
// it also gets SIGTERM should the test process die.
class TChildProcess {
 public:
  // environment: "NAME=value" entries that replace or add to the test's own;
  // "NAME=" alone removes NAME.
  TChildProcess(const std::vector<std::string>& argv, bool mergeStderr = true,
                const std::vector<std::string>& environment = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The next line of output, without its LF; nullopt at the end of the
  // output or when nothing came within the bound.
  std::optional<std::string> ReadLine(int boundMs = PeerBoundMs);
  // Everything read so far.
  const std::string& Output() const { return output_; }
  // Writes the line and its LF to the child's standard input.
  bool WriteLine(std::string_view line);
  // Reads until the child closes its output, then reaps it; the exit
  // status as waitpid reports it, -1 when the bound passed.
  int Wait(int boundMs = PeerBoundMs);
  void Stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string output_;
  bool reaped_ = false;
  int status_ = -1;
};

// The server side of one accepted connection, for a script. Every call is
// bounded and returns early once the server is being stopped.
class TConnection {
 public:
  TConnection(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  int Fd() const { return fd_; }
  bool Send(std::string_view bytes);
  // One line up to its LF (included), or nullopt at the end of the stream,
  // on an error, at the bound or when stopped.
  std::optional<std::string> ReadLine(int boundMs = PeerBoundMs);
  // Reads and drops whatever comes until the peer closes (true) or the
  // server stops / the bound passes (false).
  bool DrainUntilClosed(int boundMs = PeerBoundMs);
  // Blocks until the server is stopped, reading nothing.
  void WaitForStop();
  // The peer closed the connection (an orderly end), within the bound.
  bool PeerClosed(int boundMs = PeerBoundMs);
  // An orderly close now.
  void Close();
  // An abortive close: the peer sees a reset.
  void Reset();
  bool Stopping() const;

 private:
  // Waits until fd_ has events or the server stops; false when stopped or
  // at the bound.
  bool WaitFor(short events, int boundMs);
  int fd_;
  int stopFd_;
  std::string buffered_;
};

// The loopback address a server listens on: 127.0.0.1 or ::1.
enum class TLoopback { V4, V6 };

// A script's first line of output: the port it listens on; 0 when that
// line is anything else (an error the test then shows) or never came.
uint16_t ReadPort(TChildProcess& process);

// A TCP server on a port-0 loopback listener that runs script on each
// accepted connection in turn, on its own thread. The connection is closed
// after the script unless the script closed or reset it.
class TScriptedServer {
 public:
  using TScript = std::function<void(TConnection&)>;
  // backlog 0 with acceptConnections false: the listener never accepts, so
  // once its queue is full further connects stay pending.
  explicit TScriptedServer(TScript script, bool acceptConnections = true, int backlog = 16,
                           TLoopback loopback = TLoopback::V4);
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // For a listener that never accepts: one connection of its own takes the
  // only place of its queue. True once it is in.
  bool FillQueue();
  // Wakes every step still waiting in a script and joins the thread.
  void Stop();

 private:
  void Run();
  TScript script_;
  TLoopback loopback_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  int fillerFd_ = -1;
  std::thread thread_;
  bool stopped_ = false;
};

// A port nobody listens on: bound and closed again, so connecting to it is
// refused.
uint16_t RefusedPort(TLoopback loopback = TLoopback::V4);

// The machine has ::1 (a container may run without IPv6).
bool Ipv6LoopbackAvailable();

// Binds fd (of the family) to the loopback address and port (0: any free
// one); the port bound, or 0 on failure.
uint16_t BindLoopback(int fd, TLoopback loopback, uint16_t port = 0);

// A loopback port that refuses connections for as long as this lives: bound
// and never listening, so nobody else can take it meanwhile.
class TRefusingPort {
 public:
  TRefusingPort(TLoopback loopback, uint16_t port);
  ~TRefusingPort();
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// How aiosmtpd is to behave: plain SMTP without log-in by default; with a
// certificate STARTTLS is offered and required before MAIL (or, with
// ImplicitTls, TLS from the first byte); with a user a log-in is required
// (PLAIN and LOGIN, or LOGIN alone).
struct TSmtpOptions {
  std::string CertFile{}, KeyFile{};
  bool ImplicitTls = false;
  std::string User{}, Password{};
  bool LoginOnly = false;
  // With a token: the bearer mechanisms XOAUTH2 and OAUTHBEARER too (User
  // with this token), on lines of up to 16 KiB; a wrong token gets the
  // error challenge. Events then note "initial MECH LENGTH" or "prompted
  // MECH", "auth MECH ok|refused TLS TOKENLENGTH" (OAUTHBEARER adds
  // "host=H port=P") and the client's answer to the challenge in hex
  // ("answer MECH 01"). PlainOnly: AUTH PLAIN is all it offers.
  std::string Token{};
  bool PlainOnly = false;
  // Where it listens: 127.0.0.1 or ::1, on Port (0: one the system picks).
  TLoopback Loopback = TLoopback::V4;
  uint16_t Port = 0;
  // With a token file (TOAuthServer::IssuedFile): the bearer mechanisms
  // also take every token listed in it, read afresh at each log-in; the
  // "auth" event of such a token ends in " issued=N", its line number.
  std::string TokenFile{};
};

// aiosmtpd on a port-0 loopback listener; each accepted mail is stored byte
// for byte (dot un-stuffed, CR LF kept) as one file in Maildir/new.
class TSmtpServer {
 public:
  explicit TSmtpServer(const TSmtpOptions& options = {});
  bool Running() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string Maildir() const { return dir_ / "Maildir"; }
  // The stored mails' contents, in the order of their names.
  std::vector<std::string> Mails() const;
  // Per stored mail, in the same order: its envelope sender and recipients
  // joined by blanks ("a@b c@d e@f").
  std::vector<std::string> Envelopes() const;
  // The stored mails' file paths, in the same order.
  std::vector<std::string> MailFiles() const;
  // Per stored mail, in the same order: the TLS version of its session
  // ("TLSv1.3", or "plain") and the user that logged in ("-": none).
  std::vector<std::string> Sessions() const;
  // What the server saw, in order: "hello" (a TLS ClientHello), "auth
  // MECHANISM ok|refused TLS", "mail TLS" (a MAIL command).
  std::vector<std::string> Events() const;
  const TChildProcess& Process() const { return *process_; }

 private:
  TTempDir dir_;
  std::unique_ptr<TChildProcess> process_;
  uint16_t port_ = 0;
};

// Postfix's smtp-sink on a locked loopback port (it cannot take port 0):
// accepts and drops every mail, or makes the faults its options ask for
// ("-r", "RCPT": 450 to RCPT; "-Q", "DATA": 421 and close; "-q", "DATA":
// close without a reply; "-f", ".": 500 after the data; "-w", "N": wait N
// seconds before answering DATA).
class TSmtpSink {
 public:
  explicit TSmtpSink(const std::vector<std::string>& options = {});
  bool Running() const { return running_; }
  uint16_t Port() const { return port_.Port(); }
  const TChildProcess& Process() const { return *process_; }

 private:
  TPortLock port_;
  std::unique_ptr<TChildProcess> process_;
  bool running_ = false;
};

// A certificate and its key for Dovecot: "ssl = required" with STLS on the
// pop3 port and a pop3s listener with TLS from the first byte.
// With a token: the bearer mechanisms XOAUTH2 and OAUTHBEARER too, checked
// by Dovecot's oauth2 passdb against a local introspection endpoint that
// takes this token for "user".
struct TPop3Options {
  std::string CertFile{}, KeyFile{};
  std::string Token{};
  // listen = 127.0.0.1 or ::1.
  TLoopback Loopback = TLoopback::V4;
  // With a token file (TOAuthServer::IssuedFile): the introspection endpoint
  // also takes every token listed in it, read afresh at each question.
  std::string TokenFile{};
};

// Dovecot's POP3 server with a private configuration in a temporary folder
// and one mailbox (user "user", password "pass"). As root the mailbox
// belongs to nobody:nogroup, since Dovecot serves no mail as root.
class TPop3Server {
 public:
  explicit TPop3Server(const TPop3Options& options = {});
  ~TPop3Server();
  TPop3Server(const TPop3Server&) = delete;
  TPop3Server& operator=(const TPop3Server&) = delete;
  bool Running() const { return running_; }
  uint16_t Port() const { return ports_ ? ports_->Port() : 0; }
  // The pop3s listener's port; 0 without a certificate.
  uint16_t TlsPort() const { return tlsPort_ ? tlsPort_->Port() : 0; }
  static constexpr const char* User = "user";
  static constexpr const char* Password = "pass";
  // Puts a message into the mailbox (Maildir/new), bytes as given.
  void AddMessage(std::string_view content);
  // What Dovecot logged so far (a failed start: what its starts said).
  std::string Log() const;
  // Dovecot's log once a line holding text has come (within the bound);
  // without a text, what it logged up to now.
  std::string LogWhen(const std::string& text = {});
  // What the introspection endpoint was asked, in order: "token LENGTH
  // ok|refused", a token of the token file with " issued=N" (its line).
  std::vector<std::string> Introspections() const;

 private:
  TTempDir dir_;
  std::unique_ptr<TChildProcess> introspection_;
  std::unique_ptr<TPortLock> ports_;
  std::unique_ptr<TPortLock> tlsPort_;
  std::unique_ptr<TChildProcess> process_;
  bool running_ = false;
  int added_ = 0;
  std::string failedLog_;  // what the failed starts said
};

}  // namespace peers
