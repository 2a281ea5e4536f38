#include "tests/peers/OAuthServer.h"

#include "tests/peers/TlsPeers.h"

namespace peers {

namespace {

// Prints its port once it listens; serves each connection on a thread of
// its own (a stalled request holds only its own) and ends when its
// standard input closes, so it never outlives the test. Lines on its
// standard input change it while it runs, each answered "done": "revoke"
// refuses every refresh token issued so far; "stall ENDPOINT" and "junk
// ENDPOINT" make that endpoint stall or answer junk from then on.
constexpr const char* OAuthScript = R"PY(
import base64, http.server, json, os, secrets, ssl, sys, threading, time, urllib.parse

options = json.loads(sys.argv[1])
folder = sys.argv[2]
lock = threading.Lock()
stopped = threading.Event()
devices = {}
refresh_tokens = set()
base = None

def note(name, line):
    # One write of a whole line: a reader never sees half of one.
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (line + '\n').encode())
    os.close(fd)

def new_token(characters):
    return secrets.token_urlsafe(characters * 3 // 4)[:characters]

def issue(answer):
    access = new_token(1500)
    note('issued', access)
    answer.update(access_token=access, token_type='Bearer', expires_in=options['expires_in'])
    return answer

def issue_refresh(answer):
    refresh = new_token(512)
    refresh_tokens.add(refresh)
    note('refresh', refresh)
    answer['refresh_token'] = refresh
    return answer

JUNK = b'<html>\x1b[2J\x07 not json {"access_token": "'

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def answer(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Cache-Control', 'no-store')
        self.send_header('Content-Length', str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, code):
        headers = [('WWW-Authenticate', 'Basic realm="test"')] if status == 401 else []
        self.answer(status, {'error': code, 'error_description': code.replace('_', ' ')}, headers)

    # The client as RFC 6749 section 2.3.1 lets it authenticate: in the
    # form or with HTTP Basic (its parts form-encoded).
    def client_ok(self, form):
        client, secret = form.get('client_id'), form.get('client_secret')
        auth = self.headers.get('Authorization', '')
        if auth.startswith('Basic '):
            try:
                pair = base64.b64decode(auth[6:], validate=True).decode()
                client, _, secret = pair.partition(':')
                client, secret = urllib.parse.unquote_plus(client), urllib.parse.unquote_plus(secret)
            except Exception:
                return False
        if client != options['client_id']:
            return False
        return not options['client_secret'] or secret == options['client_secret']

    def do_GET(self):
        self.answer(404, {'error': 'not_found'})

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        if length > 65536:
            self.answer(413, {'error': 'too_large'})
            return
        body = self.rfile.read(length).decode('utf-8', 'replace')
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
        path = urllib.parse.urlsplit(self.path).path
        if path == '/device':
            self.device(form)
        elif path == '/token':
            self.token(form)
        else:
            self.answer(404, {'error': 'not_found'})

    def misbehave(self, endpoint, prefix):
        if options['stall'] == endpoint:
            note('requests', prefix + ' stall')
            stopped.wait()
            return True
        if options['junk'] == endpoint:
            note('requests', prefix + ' junk')
            self.answer(200, JUNK)
            return True
        return False

    def device(self, form):
        if self.misbehave('device', 'device'):
            return
        if not self.client_ok(form):
            note('requests', 'device invalid_client')
            self.error(401, 'invalid_client')
            return
        code = new_token(64)
        letters = ''.join(secrets.choice('BCDFGHJKLMNPQRSTVWXZ') for _ in range(8))
        user = letters[:4] + '-' + letters[4:]
        with lock:
            devices[code] = {'expires': time.monotonic() + options['device_expires_in'], 'last': time.monotonic(),
                             'polled': False, 'interval': options['interval'], 'pending': options['pending'],
                             'slow_downs': options['slow_downs'], 'done': False}
        note('device_codes', code)
        note('user_codes', user)
        note('requests', 'device client_id=%s scope=%s' % (form.get('client_id', ''), form.get('scope', '')))
        answer = {'device_code': code, 'user_code': user, 'verification_uri': base + '/verify',
                  'expires_in': options['device_expires_in'], 'interval': options['interval']}
        if options['complete']:
            answer['verification_uri_complete'] = base + '/verify?user_code=' + user
        self.answer(200, answer)

    def token(self, form):
        grant = form.get('grant_type', '')
        name = {'urn:ietf:params:oauth:grant-type:device_code': 'device_code',
                'refresh_token': 'refresh_token'}.get(grant, grant or '-')
        if self.misbehave('token', 'token ' + name):
            return
        time.sleep(options['token_delay_ms'] / 1000)
        if not self.client_ok(form):
            note('requests', 'token %s invalid_client' % name)
            self.error(401, 'invalid_client')
            return
        if name == 'device_code':
            self.device_grant(form)
        elif name == 'refresh_token':
            self.refresh_grant(form)
        else:
            note('requests', 'token %s unsupported_grant_type' % name)
            self.error(400, 'unsupported_grant_type')

    def device_grant(self, form):
        with lock:
            device = devices.get(form.get('device_code', ''))
            if device is None or device['done']:
                note('requests', 'token device_code invalid_grant')
                self.error(400, 'invalid_grant')
                return
            now = time.monotonic()
            gap = now - device['last']
            device['last'] = now
            early = device['polled'] and gap < device['interval']
            device['polled'] = True
            if now > device['expires']:
                outcome = 'expired_token'
            elif early:
                outcome = 'early'
            elif device['pending'] > 0:
                device['pending'] -= 1
                outcome = 'pending'
            elif device['slow_downs'] > 0:
                device['slow_downs'] -= 1
                outcome = 'slow_down'
            else:
                outcome = 'ok' if options['device_end'] == 'grant' else options['device_end']
            if outcome in ('early', 'slow_down'):
                device['interval'] += 5
            if outcome in ('ok', 'access_denied', 'authorization_declined', 'expired_token'):
                device['done'] = True
            if outcome == 'ok':
                answer = issue_refresh(issue({'scope': 'granted'}))
        note('requests', 'token device_code %s %d' % (outcome, gap * 1000))
        if outcome == 'ok':
            self.answer(200, answer)
        else:
            self.error(400, {'early': 'slow_down', 'pending': 'authorization_pending'}.get(outcome, outcome))

    def refresh_grant(self, form):
        with lock:
            token = form.get('refresh_token', '')
            good = token in refresh_tokens
            if good:
                answer = issue({'scope': 'granted'})
                if options['rotate']:
                    refresh_tokens.discard(token)
                    issue_refresh(answer)
        note('requests', 'token refresh_token ' + ('ok' if good else 'invalid_grant'))
        if good:
            self.answer(200, answer)
        else:
            self.error(400, 'invalid_grant')

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    # A client that breaks off its handshake ends its own connection only.
    def handle_error(self, request, address):
        print('ERROR', sys.exc_info()[0].__name__, sys.exc_info()[1], flush=True)

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(options['cert'], options['key'])
server = Server(('127.0.0.1', 0), Handler)
# The handshake on the connection's own thread, not in the accepting one.
server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
base = 'https://127.0.0.1:%d' % server.server_address[1]
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
for line in sys.stdin:
    words = line.split()
    with lock:
        if words == ['revoke']:
            refresh_tokens.clear()
        elif len(words) == 2 and words[0] in ('stall', 'junk'):
            options[words[0]] = words[1]
    print('done', flush=True)
stopped.set()
os._exit(0)
)PY";

// Builds the script's first argument. The script reads each of these keys by subscript and has no
// defaults, so a key left out here ends in a KeyError there. The names on both sides have to
// change together. An empty client_secret means that no secret is checked; an empty stall or junk
// matches no endpoint.
std::string OptionsJson(const TOAuthOptions& o, const TTestCa& ca) {
  // JSON wants the bare words true and false, while std::to_string would turn a bool into 1 or 0.
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  // Take pending 2, slow_downs 1, interval 5 and device_end "grant". Polls 1 and 2 get
  // authorization_pending, poll 3 gets slow_down and raises the interval to 10 seconds, and poll 4
  // gets the tokens if it comes at least 10 seconds later. A poll that comes too early gets
  // slow_down, adds 5 seconds and uses up none of the counts. Any device_end other than "grant" is
  // sent as the error code itself, such as "access_denied".
  return "{\"client_id\": " + JsonQuoted(o.ClientId) + ", \"client_secret\": " + JsonQuoted(o.ClientSecret) +
         ", \"pending\": " + std::to_string(o.Pending) + ", \"slow_downs\": " + std::to_string(o.SlowDowns) +
         ", \"device_end\": " + JsonQuoted(o.DeviceEnd) + ", \"interval\": " + std::to_string(o.Interval) +
         ", \"complete\": " + flag(o.Complete) + ", \"expires_in\": " + std::to_string(o.ExpiresIn) +
         ", \"device_expires_in\": " + std::to_string(o.DeviceExpiresIn) + ", \"rotate\": " + flag(o.Rotate) +
         ", \"stall\": " + JsonQuoted(o.Stall) + ", \"junk\": " + JsonQuoted(o.Junk) + ", \"token_delay_ms\": " + std::to_string(o.TokenDelayMs) +
         ", \"cert\": " + JsonQuoted(ca.CertFile(TServerCert::Loopback)) +
         ", \"key\": " + JsonQuoted(ca.KeyFile(TServerCert::Loopback)) + "}";
}

}  // namespace

// After construction the server either listens on port_ or did not start; nothing is thrown here
// to tell the two apart.
TOAuthServer::TOAuthServer(const TOAuthOptions& options) {
  // The certificate comes from the test CA and is the one for loopback, which fits the address the
  // script binds. A client has to trust that CA for its handshake to succeed.
  const TTestCa& ca = TTestCa::Get();
  // Without the CA there is no certificate to serve, so no child is started. process_ stays empty,
  // and Command then returns false.
  if (!ca.Ready()) return;
  // The script has to be on disk before the child starts, as Python is given its path. The folder
  // passed along with it is where the script writes its records, so it must be the one the
  // accessors read.
  dir_.Write("oauth.py", OAuthScript);
  // The peers read the issued tokens before the first is issued.
  dir_.Write("issued", "");
  process_ = std::make_unique<TChildProcess>(
      std::vector<std::string>{PythonPath, dir_ / "oauth.py", OptionsJson(options, ca), dir_.Path()});
  // The script prints the port once its socket is bound and listening, so a client can connect as
  // soon as this returns. Connections made before the serving thread runs wait in the backlog.
  port_ = ReadPort(*process_);
}

// The tokens stand in the order of issue, 1500 characters each. The mail peers count lines from 1,
// so "issued=2" in their notes means the second entry here, index 1.
std::vector<std::string> TOAuthServer::AccessTokens() const { return ReadLines(IssuedFile()); }
// Lists the refresh tokens ever issued, including those since rotated out or revoked. The count
// can differ from AccessTokens: a device grant and two refreshes give three access tokens, but
// three refresh tokens only with rotate on, and one without it.
std::vector<std::string> TOAuthServer::RefreshTokens() const { return ReadLines(dir_ / "refresh"); }
// One code for each device request that was answered properly; a stalled, junk or refused request
// adds none.
std::vector<std::string> TOAuthServer::DeviceCodes() const { return ReadLines(dir_ / "device_codes"); }
// Codes have the form of two groups of four capital consonants with a hyphen between. When device
// requests come one at a time, the same index here and in DeviceCodes belongs to the same request.
std::vector<std::string> TOAuthServer::UserCodes() const { return ReadLines(dir_ / "user_codes"); }
// Outcomes carry the script's own words: "token device_code early 1200" is a poll that came 1200
// ms after the one before and was answered slow_down, and "pending" stands for
// authorization_pending. For a first poll the time runs from the issue of the code. A line is
// written before its answer is sent, so a client that has its answer finds the line here.
std::vector<std::string> TOAuthServer::Requests() const { return ReadLines(dir_ / "requests"); }

// Returns true once the script has taken the line in and made the change, so requests sent
// afterwards meet the new behaviour. The script answers "done" to a line it does not know as well,
// so true does not prove that the command was spelled right. "revoke" leaves the access tokens in
// their file, where the mail peers still accept them. An endpoint stays stalled until a stall
// command names something else, and requests already held stay held until the server ends.
bool TOAuthServer::Command(const std::string& line) {
  if (!process_ || !process_->WriteLine(line)) return false;
  // The script also prints an "ERROR" line on the same output when a connection breaks, for
  // instance in a failed handshake. Such lines may lie ahead of the answer and are read past.
  while (std::optional<std::string> answer = process_->ReadLine())
    if (*answer == "done") return true;
  // The output gave no further line before "done" came, so whether the command took effect is not
  // known.
  return false;
}

}  // namespace peers
