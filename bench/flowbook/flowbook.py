#!/usr/bin/python3
"""Flow-file bookkeeping benchmark: netferry sends MAILS small files named by
one flow file to Postfix's smtp-sink on loopback, once from a short flow
file (only the MAILS lines) and once from a flow file that also holds
SENT lines a mailer marked sent ("~"), as a hub's long-lived flow file
does. It prints the CPU seconds (user and system) of both runs side by
side, the median of three runs each, and the difference: the bookkeeping
of the long file must cost about one reading of it per run, not one per
mail. Each run's flow file must end as the rewrites leave it: the SENT
lines only.

    bench/flowbook/flowbook.py BIN [SENT_LINES] [MAILS]   (default: 200000 20)

BIN is the bin folder of a Release build. Pin it for steady figures:
taskset -c 2,3 bench/flowbook/flowbook.py build/release/bin
"""

import os, statistics, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "delivery"))
import delivery  # noqa: E402
from delivery import clean_up, free_port, start_sink, wait_for_port  # noqa: E402

RUNS = 3


def make_node(work, name, port, sent, mails):
    node = delivery.make_node(work, name, port)
    marked = "".join("~%s/FILES/OLD%06d.ZIP\r\n" % (node, i) for i in range(sent))
    live = ""
    for i in range(mails):
        path = "%s/FILES/F%03d.ZIP" % (node, i)
        with open(path, "wb") as f:
            f.write(os.urandom(3000))
        live += path + "\r\n"
    with open(node + "/OUT/00E60001.FLO", "w", newline="") as f:
        f.write(marked + live)
    return node, marked


def run_netferry(bin_dir, node):
    env = dict(os.environ, W32_PROGRAM_DIR=node, W32_HEADLESS="1", W32_SERVICES=node + "/services",
               W32_EDITOR="true", W32_POWER_LOG=node + "/power.log")
    p = subprocess.Popen([bin_dir + "/netferry", "/SEND", "/SHUTDOWN"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    sent = sum(1 for raw in p.stdout if raw.rstrip(b"\n") == b"SendActivity -- Message sent!")
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("netferry ended with status %d" % status)
    return sent, usage.ru_utime + usage.ru_stime


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    bin_dir = os.path.abspath(args[0])
    sent_lines = int(args[1]) if len(args) > 1 else 200000
    mails = int(args[2]) if len(args) > 2 else 20
    work = tempfile.mkdtemp(prefix="netferry-flowbook-", dir="/tmp")
    os.chmod(work, 0o755)
    port = free_port()
    server = start_sink(port)
    try:
        wait_for_port(port)
        cpu = {0: [], sent_lines: []}
        for run in range(RUNS):
            for lines in (0, sent_lines):
                node, marked = make_node(work, "node-%d-%d" % (lines, run), port, lines, mails)
                sent, seconds = run_netferry(bin_dir, node)
                flow = node + "/OUT/00E60001.FLO"
                left = open(flow, newline="").read() if os.path.exists(flow) else ""
                if sent != mails or left != marked:
                    sys.exit("run %d with %d sent lines: %d of %d mails, flow file %s" %
                             (run + 1, lines, sent, mails, "as expected" if left == marked else "wrong"))
                cpu[lines].append(seconds)
                subprocess.run(["rm", "-rf", node])
        short, long_ = statistics.median(cpu[0]), statistics.median(cpu[sent_lines])
        print("%d mails from one flow file, netferry CPU seconds (user + system), median of %d runs" % (mails, RUNS))
        print("%-28s %-28s %s" % ("short flow file", "with %d sent lines" % sent_lines, "difference"))
        print("%-28.3f %-28.3f %+.3f" % (short, long_, long_ - short))
        print("runs: short %s, long %s" % (" ".join("%.3f" % c for c in cpu[0]),
                                           " ".join("%.3f" % c for c in cpu[sent_lines])))
    finally:
        clean_up(server, work)


if __name__ == "__main__":
    main()
