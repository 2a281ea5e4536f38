#!/usr/bin/python3
"""Delivery benchmark: netferry sends one large file to Postfix's smtp-sink
on loopback; curl uploads the same mail (built here with the same layout:
the header lines, a text part, Base64 in lines of 76 characters with CR LF)
to the same sink. Reports the transfer times, netferry / curl, and the peak
resident memory of netferry for each size, which must not grow with the file.

    bench/delivery/delivery.py BIN [--starttls] [SIZE_MIB ...]     (default: 64 512)

With --starttls both clients go to a TLS server instead (tls_server.py:
aiosmtpd with STARTTLS and a log-in required, certificates of a private
CA made here with openssl) and speak EHLO, STARTTLS, EHLO, AUTH PLAIN;
aiosmtpd is much slower than smtp-sink, so there the CPU times of the two
clients are the figures to compare, the wall times are the server's.

BIN is the bin folder of a Release build. The files are random bytes (a sparse
file would make the kernel's zero-filling of its pages part of the figure).
Needs about 2.4 x the largest size of free space under /tmp.
"""
import base64, os, socket, subprocess, sys, tempfile, time

MIB = 1 << 20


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


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 4 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk


def run_netferry(bin_dir, node):
    """The time from "-- Sending" to the server's "250", and the peak RSS."""
    env = dict(os.environ, W32_PROGRAM_DIR=node, W32_HEADLESS="1", W32_SERVICES=node + "/services",
               W32_EDITOR="true", W32_POWER_LOG=node + "/power.log")
    p = subprocess.Popen([bin_dir + "/netferry", "/SEND", "/SHUTDOWN"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    start = end = None
    for raw in p.stdout:
        line = raw.decode("latin-1").rstrip("\n")
        if start is None and line.startswith("SendActivity -- Sending "):
            start = time.perf_counter()
        elif start is not None and end is None and line.startswith("SendActivity <- 250"):
            end = time.perf_counter()
    _, status, usage = os.wait4(p.pid, 0)
    if start is None or end is None:
        sys.exit("netferry did not deliver (status %d)" % status)
    return end - start, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime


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
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    starttls = "--starttls" in sys.argv[2:]
    sizes = [int(s) for s in sys.argv[2:] if s != "--starttls"] or [64, 512]
    work = tempfile.mkdtemp(prefix="netferry-bench-", dir="/tmp")
    os.chmod(work, 0o755)
    ca = make_certificates(work) if starttls else None
    if starttls:
        server = TlsServer(work)
        port = server.port
    else:
        port = free_port()
        sink = ["/usr/sbin/smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else []) + \
            ["127.0.0.1:%d" % port, "100"]
        server = subprocess.Popen(sink)
    try:
        wait_for_port(port)
        # Wall times include waiting for the sink; CPU times are what each
        # client spent itself (netferry's whole run: scan, start-up, mail).
        print("%6s %11s %7s %6s %8s %8s %9s %9s %9s" % ("MiB", "netferry s", "curl s", "ratio", "MB/s",
                                                        "RSS MiB", "nf CPU s", "curl CPU s", "CPU ratio"))
        for run, size_mib in enumerate(sizes):
            node = os.path.join(work, "node%d-%d" % (run, size_mib))
            os.makedirs(node + "/OUT")
            os.makedirs(node + "/FILES")
            big = node + "/FILES/BIG.ZIP"
            make_file(big, size_mib * MIB)
            with open(node + "/OUT/00E60001.FLO", "w") as f:
                f.write(big + "\r\n")
            with open(node + "/NETFERRY.INI", "w") as f:
                f.write("HOST 127.0.0.1\r\nFROMEMAIL a@b\r\nOURZONE 2\r\nOUTBOUND %s/OUT\r\nNETTIMEOUT 120\r\n"
                        "REDIRECT 2:230/1 c@d Node\r\n" % node)
                if starttls:
                    f.write("SMTPPORT %d\r\nSMTPTLS STARTTLS\r\nSMTPUSER bench\r\nSMTPPASSWORD bench-pass\r\n"
                            "TLSCAFILE %s\r\n" % (port, ca))
            with open(node + "/services", "w") as f:
                f.write("smtp %d/tcp\n" % port)
            seconds, rss, cpu = run_netferry(bin_dir, node)
            mail = node + "/mail.txt"
            build_mail(mail, big, "BIG.ZIP")
            curl_seconds, curl_cpu = run_curl(port, mail, ca)
            if starttls:
                # Both mails arrived whole, from the logged-in user.
                ours, theirs = server.mail(), server.mail()
                if ours[1] != "bench" or theirs[1] != "bench" or abs(ours[0] - theirs[0]) > 4096:
                    sys.exit("the mails differ: %r %r" % (ours, theirs))
            print("%6d %11.3f %7.3f %6.2f %8.1f %8.1f %9.3f %9.3f %9.2f" % (
                size_mib, seconds, curl_seconds, seconds / curl_seconds, size_mib * MIB / seconds / 1e6,
                rss / MIB, cpu, curl_cpu, cpu / curl_cpu), flush=True)
            for name in (big, mail):
                os.unlink(name)
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
