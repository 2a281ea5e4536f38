/*
 * Makes test certificates with the openssl command and starts a Python TLS server that presents
 * one of them. The authority is built once per process: its constructor runs a chain of commands
 * in one folder, each using files that earlier ones left there, and ready_ tells whether the whole
 * chain worked. A TTlsServer fetches that authority first, writes the script to a folder of its
 * own, hands it mode, file paths, version and ciphers as arguments, and learns the port from its
 * output.
 */
#include "tests/peers/TlsPeers.h"

#include <sys/wait.h>

namespace peers {

namespace {

constexpr const char* CaConfig = R"(
[ca]
default_ca = test
[test]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
private_key = ca.key
certificate = ca.pem
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = server
unique_subject = no
[any]
commonName = supplied
[server]
subjectAltName = IP:127.0.0.1
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
)";

// Prints its port once it listens; serves each connection on a thread
// and ends when its standard input closes, so it never outlives the test.
constexpr const char* ServerScript = R"PY(
import os, socket, ssl, sys, threading, warnings

# TLS 1.1 is deprecated; a warning would take the port's line.
warnings.simplefilter("ignore")

mode, cert, key, version, ciphers = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if ciphers:
    ctx.set_ciphers(ciphers)
if version == '1.2':
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
elif version == '1.1':
    ctx.set_ciphers('DEFAULT:@SECLEVEL=0')
    ctx.minimum_version = ssl.TLSVersion.TLSv1_1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
if mode == 'alert':
    ctx.sni_callback = lambda sock, name, context: ssl.ALERT_DESCRIPTION_ACCESS_DENIED

def lines(conn):
    pending = b''
    while True:
        while b'\n' not in pending:
            data = conn.recv(65536)
            if not data:
                return
            pending += data
        line, pending = pending.split(b'\n', 1)
        yield line + b'\n'

def echo(conn):
    tls = ctx.wrap_socket(conn, server_side=True)
    while True:
        data = tls.recv(65536)
        if not data:
            break
        tls.sendall(data)

def starttls(conn):
    conn.sendall(b'220 ready\r\n')
    for line in lines(conn):
        if line.strip() == b'STARTTLS':
            conn.sendall(b'220 go ahead\r\n250 injected\r\n')
            break
    tls = ctx.wrap_socket(conn, server_side=True)
    for line in lines(tls):
        tls.sendall(b'got ' + line)

# TLS over memory: what the server's TLS reads and writes passes through
# the script, which can feed it bytes of its own.
class Memory:
    def __init__(self, conn):
        self.conn = conn
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()
        self.flush()
    def flush(self):
        data = self.outgoing.read()
        if data:
            self.conn.sendall(data)
    def feed(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

def records(conn):
    m = Memory(conn)
    obj, outgoing, flush, feed = m.obj, m.outgoing, m.flush, m.feed
    def expect(text):
        got = b''
        while got != text:
            try:
                got += obj.read(100)
            except ssl.SSLWantReadError:
                feed()
    obj.write(b'a' * 16000)
    flush()
    expect(b'next\n')
    obj.write(b'b' * 1000)
    record = outgoing.read()
    half = len(record) // 2
    conn.sendall(record[:half])
    print('HALF', flush=True)
    expect(b'more\n')
    conn.sendall(record[half:])
    try:
        obj.unwrap()
    except ssl.SSLError:
        pass
    flush()

def close_in_handshake(conn):
    conn.recv(65536)

def alert(conn):
    ctx.wrap_socket(conn, server_side=True)

def pop3_alert(conn):
    m = Memory(conn)
    m.obj.write(b'+OK ready\r\n')
    m.flush()
    pending = b''
    while True:
        while b'\n' not in pending:
            try:
                pending += m.obj.read(65536)
            except ssl.SSLWantReadError:
                m.feed()
        line, pending = pending.split(b'\n', 1)
        if line.strip().upper() != b'STAT':
            m.obj.write(b'+OK\r\n')
            m.flush()
            continue
        # An application record no key made: the server's TLS fails on it
        # with a fatal alert, which goes to the client.
        m.incoming.write(b'\x17\x03\x03\x00\x20' + b'\x00' * 32)
        try:
            m.obj.read(100)
        except ssl.SSLError:
            pass
        m.flush()
        print('ALERT', flush=True)
        while conn.recv(65536):
            pass
        return

serve = {'echo': echo, 'starttls': starttls, 'records': records,
         'close': close_in_handshake, 'alert': alert, 'pop3alert': pop3_alert}[mode]

listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)

def handle(conn):
    try:
        serve(conn)
    except Exception as e:
        print('ERROR', type(e).__name__, e, flush=True)
    finally:
        conn.close()

def run():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()

threading.Thread(target=run, daemon=True).start()
sys.stdin.read()
os._exit(0)
)PY";

// These names must match the -out names in the constructor of TTestCa, since both the paths given
// to callers and the combined files are built from them. The return after the switch is reached
// only by a value outside the enumerators.
const char* CertName(TServerCert cert) {
  switch (cert) {
    case TServerCert::Loopback: return "loopback.pem";
    case TServerCert::OtherName: return "other-name.pem";
    case TServerCert::OtherCa: return "other-ca.pem";
    case TServerCert::Expired: return "expired.pem";
    case TServerCert::SelfSigned: return "self-signed.pem";
    case TServerCert::CnOnly: return "cn-only.pem";
    case TServerCert::RsaLoopback: return "rsa-loopback.pem";
  }
  return "";
}

}  // namespace

// The object is never deleted, so the reference stays valid even while other statics are destroyed
// at exit. Threads that make the first call together wait for one construction.
const TTestCa& TTestCa::Get() {
  static const TTestCa* ca = new TTestCa;
  return *ca;
}

// The folder becomes $0 and the command $@, so the shell changes folder and passes each argument
// on unsplit: a subject with blanks in it remains one word and needs no quoting. With exec the
// command takes the shell's place, so the status is its own.
bool TTestCa::Run(const std::vector<std::string>& argv) {
  std::vector<std::string> command{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.Path()};
  command.insert(command.end(), argv.begin(), argv.end());
  TChildProcess process(command);
  const int status = process.Wait();
  // Added after success too, so when the chain stops the log ends with the output of the command
  // that failed.
  log_ += process.Output();
  // A negative status from Wait and an end by a signal both count as failure; only a normal exit
  // with 0 passes.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TTestCa::TTestCa() {
  dir_.Write("ca.cnf", CaConfig);
  // "openssl ca" expects its database and serial file to exist already: an empty list of issued
  // certificates, and the next serial number in hexadecimal.
  dir_.Write("index.txt", "");
  dir_.Write("serial", "1000\n");
  dir_.Write("loopback.ext",
             "subjectAltName=IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  dir_.Write("cn-only.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  dir_.Write("other-name.ext",
             "subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Shared by the authorities and the server's request. With -nodes the keys are stored
  // unencrypted, so no command stops to ask for a passphrase.
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // Makes a self-signed root with a new key: the name "ca2" gives ca2.key and ca2.pem, which sign
  // then finds by the same name.
  auto authority = [&](const std::string& name, const std::string& cn) {
    std::vector<std::string> argv{"openssl", "req", "-x509"};
    argv.insert(argv.end(), ec.begin(), ec.end());
    argv.insert(argv.end(), {"-keyout", name + ".key", "-out", name + ".pem", "-days", "3650", "-subj", "/CN=" + cn,
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
    return Run(argv);
  };
  // Signs one request with the chosen authority. Because csr defaults to server.csr, several
  // certificates carry the same public key and differ in issuer or extensions, so a client's
  // refusal can be traced to that one difference.
  auto sign = [&](const std::string& ca, const std::string& ext, const std::string& out,
                  const std::string& csr = "server.csr") {
    return Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-days", "365", "-extfile", ext, "-out", out});
  };
  std::vector<std::string> request{"openssl", "req"};
  request.insert(request.end(), ec.begin(), ec.end());
  request.insert(request.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=Netferry test server"});
  // The order matters: both authorities and server.csr must exist before the first sign, and &&
  // skips the rest after a failure. The certificate with only a common name gets a request of its
  // own for another subject, made from the existing server.key, so that key still fits it. The RSA
  // one has its own key and request. The expired one is valid from 1 January to 1 February 2020.
  ready_ = authority("ca", "Netferry Test CA") && authority("ca2", "Netferry Other CA") && Run(request) &&
           sign("ca", "loopback.ext", "loopback.pem") && sign("ca", "other-name.ext", "other-name.pem") &&
           sign("ca2", "loopback.ext", "other-ca.pem") &&
           Run({"openssl", "req", "-new", "-key", "server.key", "-out", "cn-only.csr", "-subj", "/CN=cn-only.example"}) &&
           sign("ca", "cn-only.ext", "cn-only.pem", "cn-only.csr") &&
           Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.key", "-out", "rsa.csr", "-subj",
                "/CN=Netferry RSA test server"}) &&
           sign("ca", "loopback.ext", "rsa-loopback.pem", "rsa.csr") &&
           Run({"openssl", "ca", "-batch", "-config", "ca.cnf", "-in", "server.csr", "-out", "expired.pem",
                "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-notext"}) &&
           Run({"openssl", "req", "-x509", "-key", "server.key", "-out", "self-signed.pem", "-days", "365", "-subj",
                "/CN=Netferry self-signed server", "-addext", "subjectAltName=IP:127.0.0.1"});
  // Only a complete chain guarantees that all the files read here exist.
  if (ready_) {
    // Each certificate is joined with the key it was made for, by the same choice as in KeyFile:
    // combined-rsa-loopback.pem gets rsa.key, the others server.key. A new certificate must be
    // added to this list, or CombinedFile names a file that was never written.
    for (TServerCert cert : {TServerCert::Loopback, TServerCert::OtherName, TServerCert::OtherCa, TServerCert::Expired,
                             TServerCert::SelfSigned, TServerCert::CnOnly, TServerCert::RsaLoopback})
      dir_.Write(std::string("combined-") + CertName(cert), dir_.Read(CertName(cert)) + dir_.Read(cert == TServerCert::RsaLoopback ? "rsa.key" : "server.key"));
  }
}

std::string TTestCa::CertFile(TServerCert cert) const { return dir_ / CertName(cert); }

std::string TTestCa::CombinedFile(TServerCert cert) const { return dir_ / (std::string("combined-") + CertName(cert)); }

// Without a ready authority it returns before a process exists, and port_ stays 0. Check Running()
// before ReadLine() or Process(), which both dereference process_.
TTlsServer::TTlsServer(TMode mode, TServerCert cert, TVersion version, const std::string& ciphers) {
  const TTestCa& ca = TTestCa::Get();
  if (!ca.Ready()) return;
  // Indexed by the value of TMode, so the order must follow the enum: Records is 2 and picks
  // "records". Each word must also be a key in the script's serve table.
  const char* names[] = {"echo", "starttls", "records", "close", "alert", "pop3alert"};
  dir_.Write("tls.py", ServerScript);
  // The script reads its arguments by position: mode, certificate, key, version, ciphers. "any"
  // matches neither version test there and leaves the limits at their defaults; empty ciphers
  // likewise leave the suites alone.
  process_ = std::make_unique<TChildProcess>(std::vector<std::string>{
      PythonPath, dir_ / "tls.py", names[static_cast<int>(mode)], ca.CertFile(cert), ca.KeyFile(cert),
      version == TVersion::Any ? "any" : version == TVersion::UpTo12 ? "1.2" : "1.1", ciphers});
  // The script prints the port only after listen, so a client can connect as soon as the number is
  // known.
  port_ = ReadPort(*process_);
}

}  // namespace peers
