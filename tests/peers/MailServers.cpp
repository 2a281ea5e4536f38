/*
 * Runs mail servers as child processes on loopback: an aiosmtpd script, Postfix's smtp-sink, and
 * Dovecot for POP3, joined by a small token introspection endpoint when bearer tokens are in play.
 * The script and Dovecot peers first lay out folders, scripts and configuration in their temporary
 * folder, then start the child. Each constructor waits for a sign that its server listens: a
 * printed port, an accepted connection or a log line. After that the two sides meet in files: the
 * scripts record mails, envelopes and events which the accessors read back, and AddMessage drops
 * mail where Dovecot looks for it.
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

// Prints its port once it listens and ends when its standard input closes,
// so it never outlives the test.
constexpr const char* SmtpScript = R"PY(
import asyncio, base64, collections, json, os, ssl, sys, time
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING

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

# The line number of the token in the token file, read afresh each time
# (an authorization server adds to it); 0: not there.
def issued_number(token):
    if not options['token_file'] or not token:
        return 0
    with open(options['token_file']) as f:
        lines = f.read().split('\n')
    return lines.index(token) + 1 if token in lines else 0

# The bearer mechanisms: the token the test set, for its user; a wrong one
# gets the error challenge with a JSON status, and the client's answer to
# it is noted before the final refusal.
def bearer_fields(mechanism, blob):
    parts = blob.split(b'\x01')
    fields = {}
    if mechanism == 'OAUTHBEARER':
        header = parts[0].split(b',')
        if len(header) < 3 or header[0] != b'n' or not header[1].startswith(b'a='):
            return None
        fields['user'] = header[1][2:].replace(b'=2C', b',').replace(b'=3D', b'=')
        parts = parts[1:]
    if parts[-2:] != [b'', b'']:
        return None
    for part in parts[:-2]:
        key, _, value = part.partition(b'=')
        fields[key.decode()] = value
    return fields

async def bearer(server, args, mechanism):
    if len(args) > 1:
        try:
            blob = base64.b64decode(args[1], validate=True)
        except Exception:
            return AuthResult(success=False, handled=False, message="501 5.5.2 Can't decode base64")
        note('initial %s %d' % (mechanism, len(args[1])))
    else:
        blob = await server.challenge_auth('', encode_to_b64=False)
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
        note('prompted %s' % mechanism)
    fields = bearer_fields(mechanism, blob) or {}
    auth = fields.get('auth', b'')
    token = auth[len(b'Bearer '):].decode() if auth.startswith(b'Bearer ') else ''
    user = fields.get('user', b'').decode()
    issued = issued_number(token)
    ok = user == options['user'] and token != '' and (token == options['token'] or issued > 0)
    where = ' host=%s port=%s' % (fields.get('host', b'').decode(), fields.get('port', b'').decode()) \
        if mechanism == 'OAUTHBEARER' else ''
    where += ' issued=%d' % issued if issued else ''
    note('auth %s %s %s %d%s' % (mechanism, 'ok' if ok else 'refused', tls_of(server), len(token), where))
    if ok:
        return AuthResult(success=True, handled=False, auth_data=LoginPassword(user.encode(), b''))
    if mechanism == 'XOAUTH2':
        status = {'status': '401', 'schemes': 'bearer', 'scope': 'https://mail.example/'}
    else:
        status = {'status': 'invalid_token', 'scope': 'mail', 'openid-configuration': 'https://id.example/.well-known'}
    answer = await server.challenge_auth(json.dumps(status), encode_to_b64=True)
    note('answer %s %s' % (mechanism, 'missing' if answer is MISSING else answer.hex()))
    if answer is MISSING:
        return AuthResult(success=False, handled=True)
    return AuthResult(success=False, handled=False, message='535 5.7.8 Username and Password not accepted')

class BearerHandler(Handler):
    async def auth_XOAUTH2(self, server, args):
        return await bearer(server, args, 'XOAUTH2')

    async def auth_OAUTHBEARER(self, server, args):
        return await bearer(server, args, 'OAUTHBEARER')

# AUTH lines of up to 12,288 octets: the stock limits are 512 and 1,001.
class LongLineSMTP(SMTP):
    line_length_limit = 16384

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.command_size_limits = collections.defaultdict(lambda: 16384)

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
    if options.get('token') or options.get('token_file'):
        kwargs.update(authenticator=authenticator, auth_required=True)
        if options.get('plain_only'):
            kwargs.update(auth_exclude_mechanism=['LOGIN', 'XOAUTH2', 'OAUTHBEARER'])
        ctx = context()
        if ctx and not options.get('implicit'):
            kwargs.update(tls_context=ctx, require_starttls=True)
        if ctx and options.get('implicit'):
            kwargs.update(auth_require_tls=False)
        return LongLineSMTP(BearerHandler(), **kwargs)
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
    server = await loop.create_server(factory, options['host'], options['port'], ssl=implicit)
    print(server.sockets[0].getsockname()[1], flush=True)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()
    server.close()

asyncio.run(main())
)PY";

// The OAuth 2.0 introspection endpoint Dovecot asks about a token
// (introspection_mode = auth: the token comes as "Authorization: Bearer"),
// answering {"active": true} with the user's address for its token only.
// Prints its port once it listens and ends when its standard input closes;
// notes every token it was asked about (its length and the answer).
constexpr const char* IntrospectionScript = R"PY(
import http.server, json, sys, threading

token, user, notes, token_file = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

# The line number of the token in the token file, read afresh each time;
# 0: not there.
def issued_number(asked):
    if not token_file or not asked:
        return 0
    with open(token_file) as f:
        lines = f.read().split('\n')
    return lines.index(asked) + 1 if asked in lines else 0

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        auth = self.headers.get('Authorization', '')
        asked = auth[len('Bearer '):] if auth.startswith('Bearer ') else ''
        issued = issued_number(asked)
        ok = asked != '' and (asked == token or issued > 0)
        # An unknown token is an inactive one (RFC 7662): a refusal, where
        # an HTTP error would be a temporary failure of the server.
        body = json.dumps({'email': user, 'active': ok}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with open(notes, 'a') as f:
            f.write('token %d %s%s\n' % (len(asked), 'ok' if ok else 'refused', ' issued=%d' % issued if issued else ''))

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)PY";

// The parent folder has to come first, since mkdir makes one level only. Its results are not
// looked at, so a folder that is there already stays as it is.
void MakeMaildir(const std::string& path) {
  mkdir(path.c_str(), 0755);
  // The SMTP script writes a mail under tmp and renames it into new. Both lie in the same Maildir,
  // so the rename is atomic and a listing of new shows whole mails only.
  for (const char* sub : {"/new", "/cur", "/tmp"}) mkdir((path + sub).c_str(), 0755);
}

// A folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  // readdir returns names in no useful order and includes "." and "..", so names that begin with a
  // dot are dropped here and the rest are sorted below.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // Text order is arrival order for the SMTP script's mails: their names start with the time in
  // nanoseconds, padded to 20 digits. Without the padding, "10" would sort before "9".
  std::sort(names.begin(), names.end());
  return names;
}

// True once something accepts connections on the loopback port, within the bound.
bool WaitForListener(uint16_t port) {
  // The end is fixed once, so failed tries and the pauses between them all count against the same
  // PeerBoundMs.
  const int64_t end = NowMs() + PeerBoundMs;
  while (NowMs() < end) {
    // Each try takes a new socket, because after a failed connect the state of the old one is
    // unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback port without a listener refuses at once, so a try costs little and the loop gets
    // back to its time check. A successful try is a real connection that is closed without a word;
    // the server sees it as a client that left.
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

// Builds the script's second argument. The script reads host, port, user and token_file by
// subscript, so those keys must be present even when empty. An empty string counts as false in
// Python: no certificate means no TLS, and no token, token file or user means no log-in is asked
// for. A certificate with implicit false makes STARTTLS required; with implicit true, TLS starts
// at the first byte.
std::string SmtpOptionsJson(const TSmtpOptions& o) {
  return "{\"cert\": " + JsonQuoted(o.CertFile) + ", \"key\": " + JsonQuoted(o.KeyFile) +
         ", \"implicit\": " + (o.ImplicitTls ? "true" : "false") + ", \"user\": " + JsonQuoted(o.User) +
         ", \"password\": " + JsonQuoted(o.Password) + ", \"login_only\": " + (o.LoginOnly ? "true" : "false") +
         ", \"token\": " + JsonQuoted(o.Token) + ", \"plain_only\": " + (o.PlainOnly ? "true" : "false") +
         ", \"host\": " + JsonQuoted(o.Loopback == TLoopback::V4 ? "127.0.0.1" : "::1") +
         ", \"port\": " + std::to_string(o.Port) + ", \"token_file\": " + JsonQuoted(o.TokenFile) + "}";
}

}  // namespace

// The folders must exist before the child gets its first mail, because the script opens files in
// envelopes and sessions but does not make the folders. It reaches them as "..", seen from the
// Maildir it is given, so they have to be the Maildir's siblings.
TSmtpServer::TSmtpServer(const TSmtpOptions& options) {
  MakeMaildir(Maildir());
  mkdir((dir_ / "envelopes").c_str(), 0755);
  mkdir((dir_ / "sessions").c_str(), 0755);
  dir_.Write("smtp.py", SmtpScript);
  process_ = std::make_unique<TChildProcess>(
      std::vector<std::string>{PythonPath, dir_ / "smtp.py", Maildir(), SmtpOptionsJson(options)});
  // The script prints its port after the listening socket is made, so reading it is also the wait
  // for the server. With port 0 in the options the system picks a free one, and this line is the
  // only place the number shows.
  port_ = ReadPort(*process_);
}

// Mails come back in order of arrival. Mails, Envelopes and Sessions all walk the names in new, so
// the same index in the three lists stands for the same message.
std::vector<std::string> TSmtpServer::Mails() const {
  std::vector<std::string> mails;
  for (const std::string& name : SortedNames(Maildir() + "/new")) mails.push_back(dir_.Read("Maildir/new/" + name));
  return mails;
}

// An envelope is one line: the sender, then the recipients, parted by spaces. The script writes it
// after the mail is in new but before it replies 250, so it is there once the client has seen its
// mail accepted.
std::vector<std::string> TSmtpServer::Envelopes() const {
  std::vector<std::string> envelopes;
  for (const std::string& name : SortedNames(Maildir() + "/new")) envelopes.push_back(dir_.Read("envelopes/" + name));
  return envelopes;
}

std::vector<std::string> TSmtpServer::Sessions() const {
  std::vector<std::string> sessions;
  for (const std::string& name : SortedNames(Maildir() + "/new")) sessions.push_back(dir_.Read("sessions/" + name));
  return sessions;
}

// Events are noted as they happen, also for sessions that deliver nothing: "hello" for a
// ClientHello, "auth PLAIN refused plain" for a log-in turned down without TLS, "mail plain" for a
// MAIL command.
std::vector<std::string> TSmtpServer::Events() const { return ReadLines(dir_ / "events"); }

// Gives the paths instead of the contents, in the same order as Mails.
std::vector<std::string> TSmtpServer::MailFiles() const {
  std::vector<std::string> files;
  for (const std::string& name : SortedNames(Maildir() + "/new")) files.push_back(Maildir() + "/new/" + name);
  return files;
}

// The port is chosen before the start because smtp-sink takes it as an argument and does not
// report one.
TSmtpSink::TSmtpSink(const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/sbin/smtp-sink"};
  // As root it must drop to another user; as a user it must not ask to.
  if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
  // The caller's options go in front of the address: smtp-sink expects its options first, then
  // host and port, then the listen backlog, here 100.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("127.0.0.1:" + std::to_string(port_.Port()));
  argv.push_back("100");
  process_ = std::make_unique<TChildProcess>(argv);
  // A child that did not start skips the wait, which would otherwise run to its full bound. The
  // wait connects to the sink, so the sink has already seen one connection before the test's
  // client comes.
  running_ = process_->Started() && WaitForListener(port_.Port());
}

// Goes from mailbox to password file, introspection endpoint and Dovecot, in that order, since the
// later ones are told where the earlier ones are. An early return leaves process_ empty, and Log
// then answers from failedLog_.
TPop3Server::TPop3Server(const TPop3Options& options) {
  const bool root = geteuid() == 0;
  // Run as root, Dovecot hands the mailbox to the unprivileged ids 65534. Run as an ordinary user
  // it cannot switch ids, so the mailbox, the login process and the internal processes all have to
  // use the caller's own.
  const std::string uid = root ? "65534" : std::to_string(getuid());
  const std::string gid = root ? "65534" : std::to_string(getgid());
  const std::string mail = dir_ / "Maildir";
  MakeMaildir(mail);
  if (root) {
    // The empty entry stands for the Maildir itself. Dovecot moves mail from new to cur as the
    // mail user, so folders still owned by root with mode 0755 would stop it.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
      if (chown((mail + sub).c_str(), 65534, 65534) != 0) return;
    }
  }
  // A passwd-file line is the user, a colon and the password. The {PLAIN} prefix tells Dovecot
  // that the password is stored as it is and not hashed.
  dir_.Write("passwd", std::string(User) + ":{PLAIN}" + Password + "\n");
  uint16_t introspectionPort = 0;
  // Either a fixed token or a token file brings in the endpoint. It has to run before Dovecot
  // because its port goes into oauth2.conf. Without it introspectionPort stays 0, which further
  // down leaves out the bearer mechanisms and their passdb.
  if (!options.Token.empty() || !options.TokenFile.empty()) {
    dir_.Write("introspect.py", IntrospectionScript);
    introspection_ = std::make_unique<TChildProcess>(std::vector<std::string>{
        PythonPath, dir_ / "introspect.py", options.Token, User, dir_ / "introspections", options.TokenFile});
    introspectionPort = ReadPort(*introspection_);
    if (introspectionPort == 0) {
      failedLog_ = "introspection endpoint: " + introspection_->Output();
      return;
    }
    // The endpoint answers 200 for an unknown token too, with "active" false, so the refusal lies
    // in active_attribute and active_value and not in the HTTP status. The "email" field tells
    // Dovecot whose token it is.
    dir_.Write("oauth2.conf", "introspection_mode = auth\nintrospection_url = http://127.0.0.1:" +
                                  std::to_string(introspectionPort) +
                                  "/introspect\nusername_attribute = email\nactive_attribute = active\n"
                                  "active_value = true\nforce_introspection = yes\n");
  }
  // getpwuid gives null for an id without a passwd entry, as can happen in a container; the name
  // then falls back to "nobody".
  const passwd* me = getpwuid(getuid());
  const std::string user = root ? "dovenull" : std::string(me ? me->pw_name : "nobody");

  // Dovecot cannot be handed port 0; a locked port may still be taken by
  // someone outside the lock, so a failed start tries another.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    // Each attempt takes new port locks and writes the whole configuration again, as the ports are
    // part of it. The locks are members, so they stay held while the server runs.
    ports_ = std::make_unique<TPortLock>();
    if (ports_->Port() == 0) return;
    const bool tls = !options.CertFile.empty();
    // TLS from the first byte needs a listener of its own, hence a second port. Without a
    // certificate tlsPort_ stays empty and must not be read.
    if (tls) {
      tlsPort_ = std::make_unique<TPortLock>();
      if (tlsPort_->Port() == 0) return;
    }
    std::string conf;
    conf += "protocols = pop3\n";
    const std::string address = options.Loopback == TLoopback::V4 ? "127.0.0.1" : "::1";
    conf += "listen = " + address + "\n";
    // Its own run and state folders keep this Dovecot apart from one installed on the machine and
    // from other tests' servers.
    conf += "base_dir = " + (dir_ / "run") + "\n";
    conf += "state_dir = " + (dir_ / "state") + "\n";
    // The start-up check below and Log both read the child's output, so the log has to go to
    // stderr and not to syslog.
    conf += "log_path = /dev/stderr\n";
    // With a certificate: STLS offered (and required before a log-in from
    // anywhere but loopback) on the pop3 port, TLS from the first byte on pop3s.
    if (tls)
      conf += "ssl = required\nssl_cert = <" + options.CertFile + "\nssl_key = <" + options.KeyFile + "\n";
    else
      conf += "ssl = no\n";
    conf += "disable_plaintext_auth = no\n";
    conf += introspectionPort ? "auth_mechanisms = plain login xoauth2 oauthbearer\n" : "auth_mechanisms = plain login\n";
    // Dovecot holds back the reply to a failed log-in for a while by default; 0 lets tests of
    // refused log-ins go on at once.
    conf += "auth_failure_delay = 0\n";
    conf += "mail_location = maildir:" + mail + "\n";
    if (root) {
      conf += "default_login_user = dovenull\n";
    } else {
      const group* mine = getgrgid(getgid());
      // Without root, Dovecot cannot change to its usual accounts, so the internal and login users
      // are both set to the caller. A group without a name in the group database leaves the
      // default in place.
      conf += "default_internal_user = " + user + "\n";
      if (mine) conf += "default_internal_group = " + std::string(mine->gr_name) + "\n";
      conf += "default_login_user = " + user + "\n";
      // Dovecot refuses mail users below first_valid_uid, so the bound is lowered to the caller's
      // own id.
      conf += "first_valid_uid = " + uid + "\n";
      // chroot needs root, so the setting is emptied for anvil here and for pop3-login below.
      conf += "service anvil {\n  chroot =\n}\n";
    }
    // Passdbs are asked in the order they are written. The mechanisms line limits this one to the
    // bearer log-ins, so ordinary passwords go to the passwd-file only and are not sent to the
    // endpoint.
    if (introspectionPort)
      conf += "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + (dir_ / "oauth2.conf") +
              "\n}\n";
    conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + (dir_ / "passwd") +
            "\n}\n";
    // The static userdb gives every user the same ids and home without a lookup; who may log in is
    // decided by the passdbs alone.
    conf += "userdb {\n  driver = static\n  args = uid=" + uid + " gid=" + gid + " home=" + mail + "\n}\n";
    conf += "service pop3-login {\n";
    if (!root) conf += "  chroot =\n";
    // Both listeners are spelled out because Dovecot's defaults would open the standard POP3
    // ports. Port 0 turns the pop3s listener off when there is no certificate.
    conf += "  inet_listener pop3 {\n    address = " + address + "\n    port = " + std::to_string(ports_->Port()) +
            "\n  }\n  inet_listener pop3s {\n" +
            (tls ? "    address = " + address + "\n    port = " + std::to_string(tlsPort_->Port()) + "\n    ssl = yes\n"
                 : std::string("    port = 0\n")) +
            "  }\n}\n";
    dir_.Write("dovecot.conf", conf);
    // -F keeps the master in the foreground, so the child held here is the server itself and not a
    // launcher that exits.
    process_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", dir_ / "dovecot.conf"});
    // The master logs that it starts up once its listeners are bound.
    while (std::optional<std::string> line = process_->ReadLine()) {
      if (line->find("starting up") != std::string::npos) {
        running_ = true;
        break;
      }
      // A fatal line ends the wait at once, leaving the next attempt to start without sitting out
      // the read's own limit.
      if (line->find("Fatal") != std::string::npos) break;
    }
    // The output is appended, so after three failed attempts failedLog_ holds all three logs. The
    // child is released before the next attempt, which uses the same run and state folders.
    if (!running_) {
      failedLog_ += process_->Output();
      process_.reset();
    }
  }
}

// Dovecot goes first, since it is the one that asks the endpoint; the order is written out and
// does not rest on how the members are declared.
TPop3Server::~TPop3Server() {
  process_.reset();
  introspection_.reset();
}

std::vector<std::string> TPop3Server::Introspections() const { return ReadLines(dir_ / "introspections"); }

// The counter gives each message a file name of its own. Mode 0644 is set whatever the umask was,
// so that Dovecot's mail user can read the file.
void TPop3Server::AddMessage(std::string_view content) {
  const std::string name = "Maildir/new/" + std::to_string(++added_) + ".netferry";
  dir_.Write(name, content);
  const std::string path = dir_ / name;
  chmod(path.c_str(), 0644);
  if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) {
  }
}

// While the server runs this is the output read from it so far; after a failed start it is what
// the constructor kept.
std::string TPop3Server::Log() const { return process_ ? process_->Output() : failedLog_; }

// Returns the whole log, not just the matching line. It does so too when the text did not come
// before the reads gave up, so the caller still has to check for it.
std::string TPop3Server::LogWhen(const std::string& text) {
  if (!process_) return failedLog_;
  // Lines already written are there at once; a wanted one may still come.
  if (text.empty()) {
    // A wait of 0 takes the lines that are ready and stops at the first read that finds none.
    while (process_->ReadLine(0)) {
    }
  } else {
    // The log read so far is searched before another line is waited for, so text that came earlier
    // is found without a delay.
    while (process_->Output().find(text) == std::string::npos && process_->ReadLine()) {
    }
  }
  return process_->Output();
}

}  // namespace peers
