#!/usr/bin/python3
"""Delivery benchmark: netferry sends one large file to Postfix's smtp-sink
on loopback; curl uploads the same mail (built here with the same layout:
the header lines, a text part, Base64 in lines of 76 characters with CR LF)
to the same sink. For each size it prints, side by side, the wall seconds
of the transfer and the CPU seconds (user and system) of netferry and of
curl, the ratios netferry / curl, and the peak RSS of both.

netferry's transfer is the time from its "-- Sending" line to the server's
"250"; the fixed waits of its run (100 ms after RSET, 500 ms after the
accepted mail, 1 s at the automatic shutdown) lie outside it. Its CPU is
the whole process's (start-up, scan, dialogue, mail); the waits cost none.
The whole run's wall with those waits subtracted is shown as run-waits.

Then a run of SMALL files (default 100) of 3 KB, each a mail of its own:
its wall against the sum of its fixed waits (100 ms + 500 ms a mail, 1 s
at the shutdown), and the excess in per cent. Then the Base64 encoder
against memcpy of the same bytes.

    bench/delivery/delivery.py BIN [--starttls] [SIZE_MIB ...] [--small N]   (default: 64 512, 100)

With --starttls both clients go to a TLS server instead (tls_server.py:
aiosmtpd with STARTTLS and a log-in required, certificates of a private
CA made here with openssl) and speak EHLO, STARTTLS, EHLO, AUTH PLAIN;
aiosmtpd is much slower than smtp-sink, so there the CPU times of the two
clients are the figures to compare, the wall times are the server's.

BIN is the bin folder of a Release build. The files are random bytes (a sparse
file would make the kernel's zero-filling of its pages part of the figure).
Needs about 2.4 x the largest size of free space under /tmp. Pin it for
steadier figures: taskset -c 2,3 bench/delivery/delivery.py ...
NETFERRY_WRAP (e.g. "perf record -g -o /tmp/nf.data") runs netferry under a
profiler.
"""
import base64, os, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from warm_memory import warm  # noqa: E402

MIB = 1 << 20
RSET_WAIT, SENT_WAIT, SHUTDOWN_WAIT = 0.1, 0.5, 1.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_port(port, bound=20):
    end = time.time() + bound
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("smtp-sink did not start on port %d" % port)


def start_sink(port):
    """Postfix's smtp-sink on the loopback port, accepting every mail."""
    return subprocess.Popen(["/usr/sbin/smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else []) +
                            ["127.0.0.1:%d" % port, "100"])


def clean_up(server, work):
    server.terminate()
    server.wait()
    subprocess.run(["rm", "-rf", work])


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 4 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk


def make_node(work, name, port, ca=None):
    node = os.path.join(work, name)
    os.makedirs(node + "/OUT")
    os.makedirs(node + "/FILES")
    with open(node + "/NETFERRY.INI", "w") as f:
        f.write("HOST 127.0.0.1\r\nFROMEMAIL a@b\r\nOURZONE 2\r\nOUTBOUND %s/OUT\r\nNETTIMEOUT 120\r\n"
                "REDIRECT 2:230/1 c@d Node\r\n" % node)
        if ca:
            f.write("SMTPPORT %d\r\nSMTPTLS STARTTLS\r\nSMTPUSER bench\r\nSMTPPASSWORD bench-pass\r\n"
                    "TLSCAFILE %s\r\n" % (port, ca))
    with open(node + "/services", "w") as f:
        f.write("smtp %d/tcp\n" % port)
    return node


def run_netferry(bin_dir, node):
    """The transfer ("-- Sending" to "250"), the whole run's wall, the number
    of accepted mails, the process's CPU and its peak RSS."""
    env = dict(os.environ, W32_PROGRAM_DIR=node, W32_HEADLESS="1", W32_SERVICES=node + "/services",
               W32_EDITOR="true", W32_POWER_LOG=node + "/power.log")
    wrap = os.environ.get("NETFERRY_WRAP", "").split()
    began = time.perf_counter()
    p = subprocess.Popen(wrap + [bin_dir + "/netferry", "/SEND", "/SHUTDOWN"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    start = end = None
    sent = 0
    for raw in p.stdout:
        line = raw.decode("latin-1").rstrip("\n")
        if start is None and line.startswith("SendActivity -- Sending "):
            start = time.perf_counter()
        elif start is not None and end is None and line.startswith("SendActivity <- 250"):
            end = time.perf_counter()
        elif line == "SendActivity -- Message sent!":
            sent += 1
    _, status, usage = os.wait4(p.pid, 0)
    whole = time.perf_counter() - began
    if start is None or end is None or status != 0:
        sys.exit("netferry did not deliver (status %d)" % status)
    return end - start, whole, sent, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def build_mail(path, file_path, name):
    boundary = "Message-Boundary-12345"
    head = ("X-Mailer: Netferry Mailer 2.00\r\nMime-Version: 1.0\r\n"
            "Content-type: Multipart/Mixed; boundary=%s\r\nTo: c@d\r\nFrom: a@b\r\nSubject: %s\r\n\r\n"
            "\r\n--%s\r\nContent-type: text/plain; charset=US-ASCII\r\nContent-transfer-encoding: 7BIT\r\n"
            "Content-description: Mail message body\r\n\r\n\r\n--%s\r\n"
            "Content-type: application/octet-stream; name=%s\r\nContent-transfer-encoding: BASE64\r\n\r\n"
            % (boundary, name, boundary, boundary, name))
    with open(path, "wb") as out, open(file_path, "rb") as f:
        out.write(head.encode())
        while True:
            block = f.read(57 * 16384)
            if not block:
                break
            for i in range(0, len(block), 57):
                out.write(base64.b64encode(block[i:i + 57]) + b"\r\n")
        out.write(("\r\n--%s--\r\n\r\n" % boundary).encode())


def make_certificates(work):
    """A private CA and a server certificate for IP:127.0.0.1; the CA's file."""
    def run(*argv):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", work + "/ca.key", "-out",
        work + "/ca.pem", "-days", "2", "-subj", "/CN=Bench CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", work + "/server.key", "-out",
        work + "/server.csr", "-subj", "/CN=127.0.0.1")
    with open(work + "/ext", "w") as f:
        f.write("subjectAltName = IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", work + "/server.csr", "-CA", work + "/ca.pem", "-CAkey", work + "/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", work + "/ext", "-out", work + "/server.pem")
    return work + "/ca.pem"


class TlsServer:
    """tls_server.py as a child; Port, and Mail() for each mail's size."""
    def __init__(self, work):
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen(["/usr/bin/python3", here + "/tls_server.py", work + "/server.pem",
                                         work + "/server.key"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def mail(self):
        words = self.process.stdout.readline().split()
        if len(words) != 3 or words[0] != b"MAIL":
            sys.exit("the TLS server took no mail")
        return int(words[1]), words[2].decode()

    def terminate(self):
        self.process.stdin.close()

    def wait(self):
        return self.process.wait()


def run_curl(port, mail, ca=None):
    start = time.perf_counter()
    tls = ["--ssl-reqd", "--cacert", ca, "--user", "bench:bench-pass"] if ca else []
    p = subprocess.Popen(["curl", "-s", "smtp://127.0.0.1:%d" % port, "--mail-from", "a@b", "--mail-rcpt", "c@d",
                          "-T", mail] + tls)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("curl failed (status %d)" % status)
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def encoder_against_memcpy(bin_dir):
    bench = os.path.join(bin_dir, "bench_base64")
    if not os.access(bench, os.X_OK):
        return
    out = subprocess.run([bench, "--benchmark_filter=BM_(EncodeBase64Line|Memcpy)"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if line.startswith("BM_"):
            fields = line.split()
            print("  %-22s %s" % (fields[0], " ".join(f for f in fields if f.startswith("bytes_per_second"))))


def main():
    args = sys.argv[1:]
    small = 100
    if "--small" in args:
        at = args.index("--small")
        small = int(args[at + 1])
        del args[at:at + 2]
    bin_dir = os.path.abspath(args[0])
    starttls = "--starttls" in args[1:]
    sizes = [int(s) for s in args[1:] if s != "--starttls"] or [64, 512]
    work = tempfile.mkdtemp(prefix="netferry-bench-", dir="/tmp")
    os.chmod(work, 0o755)
    ca = make_certificates(work) if starttls else None
    if starttls:
        server = TlsServer(work)
        port = server.port
    else:
        port = free_port()
        server = start_sink(port)
    waits = RSET_WAIT + SENT_WAIT + SHUTDOWN_WAIT
    try:
        wait_for_port(port)
        print("fixed waits outside the transfer, subtracted from run-waits: %.1f s after RSET, %.1f s after the "
              "accepted mail, %.1f s at the shutdown" % (RSET_WAIT, SENT_WAIT, SHUTDOWN_WAIT))
        print("%5s %8s %8s %6s %9s %8s %8s %6s %9s %9s" % ("MiB", "nf_wall", "curl_wall", "ratio", "run-waits",
                                                           "nf_cpu", "curl_cpu", "ratio", "nf_rss_kb",
                                                           "curl_rss_kb"))
        for run, size_mib in enumerate(sizes):
            node = make_node(work, "node%d-%d" % (run, size_mib), port, ca)
            big = node + "/FILES/BIG.ZIP"
            make_file(big, size_mib * MIB)
            with open(node + "/OUT/00E60001.FLO", "w") as f:
                f.write(big + "\r\n")
            # Before each side: the first touch of memory would cost it more than its work.
            warm()
            seconds, whole, _, cpu, rss = run_netferry(bin_dir, node)
            mail = node + "/mail.txt"
            build_mail(mail, big, "BIG.ZIP")
            warm()
            curl_seconds, curl_cpu, curl_rss = run_curl(port, mail, ca)
            if starttls:
                # Both mails arrived whole, from the logged-in user.
                ours, theirs = server.mail(), server.mail()
                if ours[1] != "bench" or theirs[1] != "bench" or abs(ours[0] - theirs[0]) > 4096:
                    sys.exit("the mails differ: %r %r" % (ours, theirs))
            print("%5d %8.3f %8.3f %6.2f %9.3f %8.3f %8.3f %6.2f %9d %9d" % (
                size_mib, seconds, curl_seconds, seconds / curl_seconds, whole - waits, cpu, curl_cpu,
                cpu / curl_cpu, rss, curl_rss), flush=True)
            for name in (big, mail):
                os.unlink(name)
        if small > 0:
            node = make_node(work, "small", port, ca)
            with open(node + "/OUT/00E60001.FLO", "w") as flow:
                for i in range(small):
                    path = "%s/FILES/%08X.PKT" % (node, i)
                    make_file(path, 3000)
                    flow.write(path + "\r\n")
            warm()
            _, whole, sent, cpu, rss = run_netferry(bin_dir, node)
            if sent != small:
                sys.exit("netferry sent %d of %d small files" % (sent, small))
            if starttls:
                for _ in range(small):
                    server.mail()
            fixed = small * (RSET_WAIT + SENT_WAIT) + SHUTDOWN_WAIT
            print("%d files of 3000 bytes: run %.3f s, fixed waits %.1f s, excess %.2f %% (%.3f s), CPU %.3f s, "
                  "peak RSS %d kB" % (small, whole, fixed, 100 * (whole - fixed) / fixed, whole - fixed, cpu, rss))
        encoder_against_memcpy(bin_dir)
    finally:
        clean_up(server, work)


if __name__ == "__main__":
    main()
