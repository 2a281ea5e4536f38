/*
 * Runs real mail servers as child processes on the loopback address: a Python SMTP server built on
 * aiosmtpd, smtp-sink, and Dovecot for POP3. Each constructor starts its server and waits until it
 * is ready, which then shows in port_ or running_. The SMTP script files every mail in a maildir
 * and writes its envelope and session under the same file name, so the accessors can return lists
 * that match item by item; what happens before or without a delivery goes to an events file. The
 * POP3 side works the other way round: the test puts messages into the maildir and Dovecot serves
 * them.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/peers/Bound.h"
#include "tests/peers/Peers.h"

namespace peers {

namespace {

// Debian's python3 sees Debian's packages; the one on PATH may not.
constexpr const char* Python = "/usr/bin/python3";

// Prints its port once it listens and ends when its standard input closes,
// so it never outlives the test.
constexpr const char* SmtpScript = R"PY(
import asyncio, json, os, ssl, sys, time
from aiosmtpd.smtp import SMTP, AuthResult

maildir = sys.argv[1]
options = json.loads(sys.argv[2])
events = os.path.join(maildir, '..', 'events')
count = 0

def tls_of(server):
    transport = server.transport
    obj = transport.get_extra_info('ssl_object') if transport else None
    return obj.version() if obj else 'plain'

def note(line):
    with open(events, 'a') as f:
        f.write(line + '\n')

class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        note('mail ' + tls_of(server))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        name = '%020d.%d.%06d' % (time.time_ns(), os.getpid(), count)
        tmp = os.path.join(maildir, 'tmp', name)
        with open(tmp, 'wb') as f:
            f.write(envelope.original_content)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, os.path.join(maildir, 'new', name))
        with open(os.path.join(maildir, '..', 'envelopes', name), 'w') as f:
            f.write(' '.join([envelope.mail_from] + envelope.rcpt_tos))
        login = session.auth_data.login.decode() if session.authenticated else '-'
        with open(os.path.join(maildir, '..', 'sessions', name), 'w') as f:
            f.write(tls_of(server) + ' ' + login)
        return '250 OK'

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == options['user'] and auth_data.password.decode() == options['password']
    note('auth %s %s %s' % (mechanism, 'ok' if ok else 'refused', tls_of(server)))
    return AuthResult(success=ok, handled=False, auth_data=auth_data)

def context():
    if not options.get('cert'):
        return None
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(options['cert'], options['key'])
    # A ClientHello that came shows even when the handshake then fails.
    ctx.sni_callback = lambda obj, name, c: note('hello')
    return ctx

def factory():
    kwargs = {'hostname': 'peer.test'}
    ctx = context()
    if ctx and not options.get('implicit'):
        kwargs.update(tls_context=ctx, require_starttls=True)
    if ctx and options.get('implicit'):
        kwargs.update(auth_require_tls=False)
    if options.get('user'):
        kwargs.update(authenticator=authenticator, auth_required=True)
        if options.get('login_only'):
            kwargs.update(auth_exclude_mechanism=['PLAIN'])
    return SMTP(Handler(), **kwargs)

async def main():
    loop = asyncio.get_running_loop()
    implicit = context() if options.get('implicit') else None
    server = await loop.create_server(factory, '127.0.0.1', 0, ssl=implicit)
    print(server.sockets[0].getsockname()[1], flush=True)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()
    server.close()

asyncio.run(main())
)PY";

// The parent has to come first, since mkdir makes only the last part of a path.
void MakeMaildir(const std::string& path) {
  mkdir(path.c_str(), 0755);
  for (const char* sub : {"/new", "/cur", "/tmp"}) mkdir((path + sub).c_str(), 0755);
}

// Returns the names in text order, because readdir promises none. Names that start with a dot are
// skipped, which covers "." and "..", and a folder that cannot be opened gives an empty list. The
// script starts its file names with the time in nanoseconds padded to 20 digits, so for its mails
// text order is order of arrival.
std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True once something accepts connections on the loopback port, within the bound.
bool WaitForListener(uint16_t port) {
  const int64_t end = NowMs() + PeerBoundMs;
  while (NowMs() < end) {
    // A socket whose connect failed is not reused: each try takes a new one. The server sees the
    // successful try as a client that connects and leaves at once.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return true;
    // Polling a port has no event to wait on; a short pause between tries.
    poll(nullptr, 0, 20);
  }
  return false;
}

}  // namespace

namespace {

// The options as the script's JSON object; the texts are the test's own
// paths and names, so quoting each is enough.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // A quote or backslash gets a backslash in front, so C:\x is written as C:\\x. Control
    // characters pass unchanged, so the texts must not contain any.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The keys must be the ones the script looks up. Every key is sent each time; the script tests for
// truth, so an empty CertFile means no TLS and an empty User means no log-in.
std::string SmtpOptionsJson(const TSmtpOptions& o) {
  return "{\"cert\": " + Quoted(o.CertFile) + ", \"key\": " + Quoted(o.KeyFile) +
         ", \"implicit\": " + (o.ImplicitTls ? "true" : "false") + ", \"user\": " + Quoted(o.User) +
         ", \"password\": " + Quoted(o.Password) + ", \"login_only\": " + (o.LoginOnly ? "true" : "false") + "}";
}

}  // namespace

// The folders must exist before the process starts, because the script opens files in them without
// making them. It takes port 0, lets the system choose and prints the result, so no port has to be
// reserved here.
TSmtpServer::TSmtpServer(const TSmtpOptions& options) {
  MakeMaildir(Maildir());
  mkdir((dir_ / "envelopes").c_str(), 0755);
  mkdir((dir_ / "sessions").c_str(), 0755);
  dir_.Write("smtp.py", SmtpScript);
  process_ = std::make_unique<TChildProcess>(
      std::vector<std::string>{Python, dir_ / "smtp.py", Maildir(), SmtpOptionsJson(options)});
  if (!process_->Started()) return;
  // The first line is the port, or an error the test shows.
  if (std::optional<std::string> line = process_->ReadLine()) {
    // The check for an empty line is needed: all_of is true for an empty range, and stoi would
    // then throw. Any other text, such as a Python error, leaves port_ untouched.
    if (!line->empty() && std::all_of(line->begin(), line->end(), [](char c) { return c >= '0' && c <= '9'; }))
      port_ = static_cast<uint16_t>(std::stoi(*line));
  }
}

// The script writes a mail under tmp and renames it into new, so no half-written mail is read
// here. It answers 250 only after the envelope and session are written too, so a client that has
// its answer finds all three.
std::vector<std::string> TSmtpServer::Mails() const {
  std::vector<std::string> mails;
  for (const std::string& name : SortedNames(Maildir() + "/new")) mails.push_back(dir_.Read("Maildir/new/" + name));
  return mails;
}

// Walks the names in new, not those in envelopes, so item i belongs to item i of Mails. An
// envelope is the sender followed by the recipients, separated by spaces.
std::vector<std::string> TSmtpServer::Envelopes() const {
  std::vector<std::string> envelopes;
  for (const std::string& name : SortedNames(Maildir() + "/new")) envelopes.push_back(dir_.Read("envelopes/" + name));
  return envelopes;
}

// One text for each mail, matched in the same way: the TLS version or "plain", then the log-in
// name or "-". An unencrypted session without a log-in reads "plain -".
std::vector<std::string> TSmtpServer::Sessions() const {
  std::vector<std::string> sessions;
  for (const std::string& name : SortedNames(Maildir() + "/new")) sessions.push_back(dir_.Read("sessions/" + name));
  return sessions;
}

// Notes in the order they were written: a TLS hello, a log-in attempt with its outcome, a MAIL
// command. They show attempts that never led to a mail. The script creates the file with its first
// note, hence the test for its existence.
std::vector<std::string> TSmtpServer::Events() const {
  std::vector<std::string> events;
  const std::string text = access((dir_ / "events").c_str(), F_OK) == 0 ? dir_.Read("events") : std::string();
  // Only text closed by a line feed counts, so a line still being written is left out.
  // "hello\nmail plain\n" gives two events.
  for (std::size_t from = 0, lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    events.push_back(text.substr(from, lf - from));
  return events;
}

std::vector<std::string> TSmtpServer::MailFiles() const {
  std::vector<std::string> files;
  for (const std::string& name : SortedNames(Maildir() + "/new")) files.push_back(Maildir() + "/new/" + name);
  return files;
}

TSmtpSink::TSmtpSink(const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/sbin/smtp-sink"};
  // As root it must drop to another user; as a user it must not ask to.
  if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
  // smtp-sink wants its options before the address, and the length of the listen queue last.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("127.0.0.1:" + std::to_string(port_.Port()));
  argv.push_back("100");
  process_ = std::make_unique<TChildProcess>(argv);
  // No output is read for readiness; a connection that succeeds is the sign. The wait is skipped
  // when the process did not start, so that failure shows at once.
  running_ = process_->Started() && WaitForListener(port_.Port());
}

TPop3Server::TPop3Server(const TPop3Options& options) {
  // As root, Dovecot serves the mailbox as user and group 65534; otherwise everything runs as the
  // calling user, since switching users needs root.
  const bool root = geteuid() == 0;
  const std::string uid = root ? "65534" : std::to_string(getuid());
  const std::string gid = root ? "65534" : std::to_string(getgid());
  const std::string mail = dir_ / "Maildir";
  MakeMaildir(mail);
  if (root) {
    // The mail process gives up root for that user and has to move and delete files here, so the
    // folders must belong to it.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
      if (chown((mail + sub).c_str(), 65534, 65534) != 0) return;
    }
  }
  dir_.Write("passwd", std::string(User) + ":{PLAIN}" + Password + "\n");
  const passwd* me = getpwuid(getuid());
  const std::string user = root ? "dovenull" : std::string(me ? me->pw_name : "nobody");

  // Dovecot cannot be handed port 0; a locked port may still be taken by
  // someone outside the lock, so a failed start tries another.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    // The new lock is built before the assignment drops the old one, so a retry picks its port
    // while the last one is still held.
    ports_ = std::make_unique<TPortLock>();
    if (ports_->Port() == 0) return;
    const bool tls = !options.CertFile.empty();
    if (tls) {
      tlsPort_ = std::make_unique<TPortLock>();
      if (tlsPort_->Port() == 0) return;
    }
    std::string conf;
    conf += "protocols = pop3\n";
    conf += "listen = 127.0.0.1\n";
    // Run and state files go under the test's own folder, apart from those of a Dovecot installed
    // on the machine.
    conf += "base_dir = " + (dir_ / "run") + "\n";
    conf += "state_dir = " + (dir_ / "state") + "\n";
    // The start-up check below and LogWhen read the log from the child's output, so it must not go
    // to syslog or a file.
    conf += "log_path = /dev/stderr\n";
    // With a certificate: STLS offered (and required before a log-in from
    // anywhere but loopback) on the pop3 port, TLS from the first byte on pop3s.
    if (tls)
      conf += "ssl = required\nssl_cert = <" + options.CertFile + "\nssl_key = <" + options.KeyFile + "\n";
    else
      conf += "ssl = no\n";
    conf += "disable_plaintext_auth = no\n";
    conf += "auth_mechanisms = plain login\n";
    // Otherwise Dovecot holds back its answer to a refused log-in for a while.
    conf += "auth_failure_delay = 0\n";
    conf += "mail_location = maildir:" + mail + "\n";
    if (root) {
      conf += "default_login_user = dovenull\n";
    } else {
      // Without root, Dovecot cannot change to its usual accounts, so its internal and log-in
      // users both become the caller. A group without a name in the system's database is left out.
      const group* mine = getgrgid(getgid());
      conf += "default_internal_user = " + user + "\n";
      if (mine) conf += "default_internal_group = " + std::string(mine->gr_name) + "\n";
      conf += "default_login_user = " + user + "\n";
      // Dovecot refuses mail users below this number, and the caller's own may be lower than its
      // default.
      conf += "first_valid_uid = " + uid + "\n";
      // chroot needs root as well, so it is emptied here and for pop3-login below.
      conf += "service anvil {\n  chroot =\n}\n";
    }
    conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + (dir_ / "passwd") +
            "\n}\n";
    // The same user, group and home go to whoever passes the password check, so no further account
    // data is needed.
    conf += "userdb {\n  driver = static\n  args = uid=" + uid + " gid=" + gid + " home=" + mail + "\n}\n";
    conf += "service pop3-login {\n";
    if (!root) conf += "  chroot =\n";
    // Port 0 turns the pop3s listener off; leaving the block out would make Dovecot try its
    // standard port.
    conf += "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " + std::to_string(ports_->Port()) +
            "\n  }\n  inet_listener pop3s {\n" +
            (tls ? "    address = 127.0.0.1\n    port = " + std::to_string(tlsPort_->Port()) + "\n    ssl = yes\n"
                 : std::string("    port = 0\n")) +
            "  }\n}\n";
    dir_.Write("dovecot.conf", conf);
    // -F keeps the master in the foreground. Without it Dovecot would detach, and the child held
    // here would end while the server ran on.
    process_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", dir_ / "dovecot.conf"});
    // The master logs that it starts up once its listeners are bound.
    while (std::optional<std::string> line = process_->ReadLine()) {
      if (line->find("starting up") != std::string::npos) {
        running_ = true;
        break;
      }
      // Stops waiting as soon as the start has clearly failed. The loop also ends when ReadLine
      // has no line to give.
      if (line->find("Fatal") != std::string::npos) break;
    }
    // The output of each failed try is added up before its process is dropped, so Log can still
    // show why none of them came up.
    if (!running_) {
      failedLog_ += process_->Output();
      process_.reset();
    }
  }
}

// Members are destroyed after this body, so Dovecot is dropped while its folder and port locks
// still exist, whatever order they are declared in.
TPop3Server::~TPop3Server() { process_.reset(); }

// Files are numbered from 1. The mode is set explicitly because the umask may have narrowed it,
// and as root the file goes to the user Dovecot serves mail as.
void TPop3Server::AddMessage(std::string_view content) {
  const std::string name = "Maildir/new/" + std::to_string(++added_) + ".netferry";
  dir_.Write(name, content);
  const std::string path = dir_ / name;
  chmod(path.c_str(), 0644);
  // The empty body only uses up the result: if chown fails, the message keeps its mode of 0644 and
  // stays readable.
  if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) {
  }
}

std::string TPop3Server::Log() const { return process_ ? process_->Output() : failedLog_; }

// Returns the whole output, not just the part up to the text, and does so even when the text never
// came, so the caller has to look for it. An empty text means no waiting: only lines already there
// are taken in.
std::string TPop3Server::LogWhen(const std::string& text) {
  if (!process_) return failedLog_;
  // Lines already written are there at once; a wanted one may still come.
  if (text.empty()) {
    while (process_->ReadLine(0)) {
    }
  } else {
    // The output is searched before a line is awaited, so a text that is already there costs no
    // wait.
    while (process_->Output().find(text) == std::string::npos && process_->ReadLine()) {
    }
  }
  return process_->Output();
}

}  // namespace peers
