#!/usr/bin/python3
# The fault matrix's scripted servers: an SMTP and a POP3 listener on
# loopback ports of their own, every connection gets its listener's
# behaviour; the commands they were given go to a log. The POP3 mailbox is
# the folder of mails given (sorted by name). Writes the two ports to
# PORTFILE once both listen, and ends once the run has ended (the FIFO HOLD
# it waits on is closed).
#
# fault_server.py SMTP-BEHAVIOUR POP3-BEHAVIOUR PORTFILE HOLD MAILS-DIR COMMAND-LOG
import os, socket, struct, sys, threading, time
smtp_mode, pop_mode, portfile, hold, mails_dir, cmdlog = sys.argv[1:7]
log_lock = threading.Lock()

def note(text):
    with log_lock:
        with open(cmdlog, "a", encoding="latin-1") as f:
            f.write(text + "\n")

class Lines:
    """The command lines of a connection; rest is what came after the last."""
    def __init__(self, c):
        self.c, self.rest = c, b""

    def next(self):
        """The next line without its line end; None once the peer closed."""
        while b"\n" not in self.rest:
            more = self.c.recv(65536)
            if not more:
                return None
            self.rest += more
        line, self.rest = self.rest.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

def answer_quit(c):
    c.settimeout(30)
    data = b""
    while b"\n" not in data:
        more = c.recv(4096)
        if not more:
            return
        data += more
    c.sendall(b"221 bye\r\n")

def crude(c, mode, greeting):
    if mode == "silent":
        c.settimeout(60)
        while c.recv(4096):
            pass
    elif mode == "close":
        pass
    elif mode == "reset":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif mode == "endless":
        burst = (greeting + b"-" + b"y" * 200 + b"\r\n") * 50
        while True:
            c.sendall(burst)
    elif mode == "bigline":
        c.sendall(b"x" * (1 << 20) + b"\r\n" + greeting + b" ok\r\n")
        answer_quit(c)
    elif mode == "nul":
        c.sendall(greeting + b" hel\x01lo \x1b[2J\x00tail\r\n")
        answer_quit(c)

def smtp(c, mode):
    c.settimeout(60)
    c.sendall(b"220 scripted ESMTP\r\n")
    lines = Lines(c)
    while (cmd := lines.next()) is not None:
        note("smtp: " + cmd)
        verb = cmd[:4].upper()
        if verb == "QUIT":
            c.sendall(b"221 bye\r\n")
            return
        if verb == "RCPT" and mode == "rcpt1" and "node1@" in cmd:
            note("smtp: 550 to the first system's recipient")
            c.sendall(b"550 no such user\r\n")
            continue
        if verb != "DATA":
            c.sendall(b"250 ok\r\n")
            continue
        c.sendall(b"354 go ahead\r\n")
        rest = lines.rest
        if mode == "devswap" and "swapped" not in globals():
            # The next file of the run becomes a link to an endless device.
            globals()["swapped"] = True
            path = os.path.join(os.path.dirname(mails_dir), "files", "swapped.bin")
            os.unlink(path)
            os.symlink("/dev/zero", path)
            note("smtp: swapped.bin is now a link to /dev/zero")
        if mode == "dropdata":
            # Part of the content, then the line goes.
            while len(rest) < 4000:
                more = c.recv(4000 - len(rest))
                if not more:
                    return
                rest += more
            note("smtp: dropped after %d bytes of content" % len(rest))
            return
        got = len(rest)
        while b"\r\n.\r\n" not in rest[-(1 << 20):]:
            if mode == "slowread":
                time.sleep(0.1)
                more = c.recv(16384)
            else:
                more = c.recv(1 << 20)
            if not more:
                return
            # Only the tail can hold the end of data: endless content must
            # not fill the server's memory.
            rest = rest[-(1 << 20):] + more
            got += len(more)
            if got > 65536 and mode == "slowread" and "slow" not in globals():
                globals()["slow"] = True
                note("smtp: content under way")
        lines.rest = rest.split(b"\r\n.\r\n", 1)[1]
        if mode == "reject":
            note("smtp: 554 to the end of data")
            c.sendall(b"554 rejected after the data\r\n")
        elif mode == "reject2":
            note("smtp: 451 in two lines to the end of data")
            c.sendall(b"451-try again\r\n451 later\r\n")
        elif mode == "closeafter":
            note("smtp: closed after the end of data")
            return
        elif mode == "multiline":
            note("smtp: 250 in two lines to the end of data")
            c.sendall(b"250-queued as X\r\n250 ok\r\n")
        else:
            note("smtp: 250 to the end of data")
            c.sendall(b"250 queued\r\n")

def mailbox():
    """The mails and their file names, which serve as their UIDLs."""
    names = sorted(n for n in os.listdir(mails_dir)) if os.path.isdir(mails_dir) else []
    return [open(os.path.join(mails_dir, n), "rb").read() for n in names], names

def stuffed(mail):
    out = []
    for l in mail.split(b"\r\n"):
        out.append(b"." + l if l.startswith(b".") else l)
    return b"\r\n".join(out)

def pop3(c, mode):
    c.settimeout(60)
    mails, uidls = mailbox()
    deleted = set()
    c.sendall(b"+OK scripted POP3\r\n")
    lines = Lines(c)
    while (cmd := lines.next()) is not None:
        note("pop3: " + cmd)
        words = cmd.split()
        verb = words[0].upper() if words else ""
        n = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
        have = 1 <= n <= len(mails)
        if verb in ("USER", "PASS", "NOOP", "RSET"):
            c.sendall(b"+OK\r\n")
        elif verb == "STAT":
            c.sendall(b"+OK %d %d\r\n" % (len(mails), sum(len(m) for m in mails)))
        elif verb == "LIST" and have and mode == "endlessretr":
            c.sendall(b"-ERR no size\r\n")
        elif verb == "LIST" and have:
            c.sendall(b"+OK %d %d\r\n" % (n, len(mails[n - 1])))
        elif verb == "TOP" and have:
            head = mails[n - 1].split(b"\r\n\r\n", 1)[0]
            c.sendall(b"+OK\r\n" + stuffed(head) + b"\r\n\r\n.\r\n")
        elif verb == "UIDL" and not have:
            c.sendall(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (k + 1, u.encode()) for k, u in enumerate(uidls)) + b".\r\n")
        elif verb == "RETR" and have and mode == "slowretr":
            # Throttled, so that a kill or a stop lands inside the decoding.
            note("pop3: slow text of RETR %d under way" % n)
            text = stuffed(mails[n - 1]) + b"\r\n.\r\n"
            c.sendall(b"+OK\r\n")
            for at in range(0, len(text), 8192):
                c.sendall(text[at:at + 8192])
                time.sleep(0.01)
        elif verb == "RETR" and have:
            text = stuffed(mails[n - 1])
            if mode == "endlessretr":
                # No size from LIST, and a text that never ends: it flows
                # until the program gives it up and closes.
                c.sendall(b"+OK\r\n" + text.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n")
                note("pop3: endless text of RETR %d" % n)
                block = (b"x" * 254 + b"\r\n") * 256
                while True:
                    c.sendall(block)
            if mode == "cutretr":
                # Half the mail, its attachment cut in the middle, then the line goes.
                c.sendall(b"+OK\r\n" + text[: len(text) // 2])
                note("pop3: dropped in the middle of RETR %d" % n)
                return
            c.sendall(b"+OK\r\n" + text + (b"" if text.endswith(b"\r\n") else b"\r\n") + b".\r\n")
        elif verb == "DELE" and have:
            deleted.add(n)
            c.sendall(b"+OK\r\n")
            if mode == "cutdele" and "cut" not in globals():
                # The first DELE is answered, then the line goes before QUIT.
                globals()["cut"] = True
                note("pop3: cut after DELE %d" % n)
                return
        elif verb == "QUIT":
            # As a real server: the deletions take effect only now.
            for k in deleted:
                os.unlink(os.path.join(mails_dir, uidls[k - 1]))
            c.sendall(b"+OK bye\r\n")
            return
        else:
            c.sendall(b"-ERR\r\n")

def serve(c, kind, mode):
    try:
        if mode in ("silent", "close", "reset", "endless", "bigline", "nul"):
            crude(c, mode, b"220" if kind == "smtp" else b"+OK")
        elif kind == "smtp":
            smtp(c, mode)
        else:
            pop3(c, mode)
    except (OSError, ValueError):
        pass
    finally:
        c.close()

ports = []
for kind, mode in (("smtp", smtp_mode), ("pop3", pop_mode)):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    ports.append(listener.getsockname()[1])
    def accept(listener=listener, kind=kind, mode=mode):
        while True:
            c, _ = listener.accept()
            threading.Thread(target=serve, args=(c, kind, mode), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
open(portfile + ".new", "w").write("%d %d\n" % tuple(ports))
os.rename(portfile + ".new", portfile)
open(hold).read()
