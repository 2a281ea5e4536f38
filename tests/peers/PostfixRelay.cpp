/*
 * Builds a private Postfix configuration in a temporary folder, starts the master in the
 * foreground and waits for its log to report the start. The constructor goes through
 * prerequisites, folders, configuration files, "postfix check" and the start, and returns at the
 * first step that fails. Missing prerequisites end up in unavailable_, later failures in failed_,
 * so a test can tell a skip from an error. The destructor uses Postfix's own stop command before
 * it lets go of the master process.
 */
#include "tests/peers/PostfixRelay.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace peers {

namespace {

constexpr const char* Postfix = "/usr/sbin/postfix";

// master.cf of the package with every service out of its chroot (the
// private folders hold none of the chroot's files) and smtpd on our port.
std::string MasterCf(uint16_t port) {
  const std::string packaged = fixtures::ReadBytes("/etc/postfix/master.cf");
  std::istringstream in(packaged);
  std::ostringstream out;
  // The one inet service of the result; the packaged ones are dropped below, so none of them tries
  // to bind its usual port.
  out << "127.0.0.1:" << port << " inet n - n - - smtpd\n";
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, type, priv, unpriv, chroot;
    // Comments, indented continuation lines and lines of fewer than five fields are copied as they
    // are. For those that fail before the words are read, type is still empty and so differs from
    // "inet".
    if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t' ||
        !(words >> name >> type >> priv >> unpriv >> chroot) || type == "inet") {
      if (type != "inet") out << line << "\n";
      continue;
    }
    std::string rest;
    std::getline(words, rest);
    // The fifth field, chroot, becomes "n" and the rest follows untouched: "cleanup unix n - y - 0
    // cleanup" turns into "cleanup unix n - n - 0 cleanup".
    out << name << " " << type << " " << priv << " " << unpriv << " n" << rest << "\n";
  }
  return out.str();
}

}  // namespace

TPostfixRelay::TPostfixRelay(uint16_t relayPort) {
  if (geteuid() != 0) {
    unavailable_ = "a private Postfix instance needs root";
    return;
  }
  struct passwd* postfix = getpwnam("postfix");
  if (access(Postfix, X_OK) != 0 || !postfix || access("/etc/postfix/master.cf", R_OK) != 0) {
    unavailable_ = "Postfix is not installed (scripts/install-deps.sh leaves it out where another mail transport agent is)";
    return;
  }
  // Taken after the checks, so Port() is 0 where Postfix cannot run.
  port_ = std::make_unique<TPortLock>();
  const std::string conf = dir_ / "conf";
  fixtures::MakeDirs(conf);
  fixtures::MakeDirs(dir_ / "data");
  fixtures::MakeDirs(dir_ / "queue");
  // Postfix wants its data folder owned by mail_owner, which main.cf below sets to postfix.
  if (chown((dir_ / "data").c_str(), postfix->pw_uid, postfix->pw_gid) != 0) {
    unavailable_ = "cannot hand the data folder to postfix";
    return;
  }
  std::ostringstream main;
  // The brackets around the relay host turn off the MX lookup. Empty mydestination and the error
  // transport keep mail from being delivered locally, and logging to stdout brings the log into
  // the pipe read below.
  main << "compatibility_level = 3.6\n"
       << "queue_directory = " << (dir_ / "queue") << "\n"
       << "data_directory = " << (dir_ / "data") << "\n"
       << "mail_owner = postfix\nsetgid_group = postdrop\n"
       << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
       << "mydestination =\nmynetworks = 127.0.0.0/8\n"
       << "relayhost = [127.0.0.1]:" << relayPort << "\n"
       << "smtp_tls_security_level = none\nsmtputf8_enable = no\n"
       << "alias_maps =\nalias_database =\nlocal_transport = error:no local delivery\n"
       << "myhostname = relay.test\nsyslog_name = nfrelay\n"
       << "maillog_file = /dev/stdout\n";
  fixtures::WriteBytes(conf + "/main.cf", main.str());
  fixtures::WriteBytes(conf + "/master.cf", MasterCf(port_->Port()));
  // The check makes the queue's folders with their owners.
  TChildProcess check({Postfix, "-c", conf, "check"});
  if (check.Wait() != 0) {
    failed_ = "postfix check failed: " + check.Output();
    return;
  }
  // In the foreground, its log on our pipe: the master says it has started
  // once its listeners are bound.
  process_ = std::make_unique<TChildProcess>(std::vector<std::string>{Postfix, "-c", conf, "start-fg"});
  // The bound applies to each line, not to the whole start. The loop also ends when the output
  // does, and then falls through to failed_.
  while (std::optional<std::string> line = process_->ReadLine()) {
    if (line->find("daemon started") != std::string::npos) {
      started_ = true;
      return;
    }
    if (line->find("fatal") != std::string::npos) break;
  }
  failed_ = "postfix did not start: " + process_->Output();
}

TPostfixRelay::~TPostfixRelay() {
  if (started_) {
    // The folder must still exist here, as the command finds the instance through its
    // configuration; dir_ is a member and so outlives this body.
    TChildProcess stop({Postfix, "-c", dir_ / "conf", "stop"});
    stop.Wait();
  }
  process_.reset();
}

// Returns what the constructor has read from the master, or nothing if it was never launched.
std::string TPostfixRelay::Log() const { return process_ ? process_->Output() : std::string(); }

}  // namespace peers
