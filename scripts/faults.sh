#!/usr/bin/env bash
# The fault matrix: the built program, headless, against scripted faults of
# the mail servers, of the node's disk and of its input, one row per fault,
# each row checked and printed:
#   nothing lost   the outbound's file and flow file are still there, unchanged
#                  (or, for a row whose engine books, in one of the states the
#                  bookkeeping passes through); no mail was deleted from the
#                  POP3 server that is not safe on disk, no partial attachment
#                  is left in the inbound
#   no double      nothing was sent or deleted twice (no "-- Message sent!"
#                  twice, no DELE of one mail twice)
#   clear end      the run ended by itself (within its bound) with the row's
#                  exit code, both logs closed their section, and the row's own
#                  clear line is there
#   clean lines    no control character in the output or the logs
# FAULTS_SHORT=1 (CI) uses a 1 s NETTIMEOUT and fewer kills and malformed
# inputs. BIN names the program folder (build/test/bin by default). A row is
# one line of the ROWS table below: name, behaviour of the SMTP and of the
# POP3 server, the log that must show the row's line (SEND or RECEIVE), that
# line (a grep -E pattern), and the exit code of the unattended run (4: the
# send did not complete, 5: the get did not complete).
# Rows of the full disk mount a 1 MiB tmpfs and need root; without it they
# print "skipped (not root)".
set -uo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/test/bin}
root=$PWD
short=${FAULTS_SHORT:-0}
timeout_s=$([ "$short" = 1 ] && echo 1 || echo 3)
kills=$([ "$short" = 1 ] && echo 10 || echo 100)
malformed=$([ "$short" = 1 ] && echo 100 || echo 1000)
work=$(mktemp -d /tmp/netferry-faults-XXXXXX)
chmod 755 "$work"
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  # FAULTS_KEEP=1 keeps the rows' folders to look into.
  [ "${FAULTS_KEEP:-0}" = 1 ] && echo "rows kept in $work" || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# name|SMTP behaviour|POP3 behaviour|log|line of that log (grep -E)|exit code
ROWS=(
  "silent server|silent|silent|SEND|^-- Done|4"
  "closes after connect|close|close|SEND|^-- Done|4"
  "reset after connect|reset|reset|SEND|^-- Done|4"
  "endless reply|endless|endless|SEND|^-- Reply too long, aborting|4"
  "1 MB line|bigline|bigline|SEND|^<- x{10}|4"
  "NUL bytes and escapes|nul|nul|SEND|^<- 220 hel\\?lo \\?\\[2J|4"
  "drop in DATA|dropdata|mailbox|SEND|^-- Error sending aborting!|4"
  "554 after the data|reject|mailbox|SEND|^-- Error sending aborting!|4"
  "451 in two lines|reject2|mailbox|SEND|^-- Error sending aborting!|4"
  "close after the data|closeafter|mailbox|SEND|^-- Error sending aborting!|4"
  "multi-line 250|multiline|mailbox|SEND|^-- Message sent!|0"
  "device link in DATA|devswap|mailbox|SEND|^-- Could not find .*SWAPPED\\.BIN|4"
  "drop in RETR|accept|cutretr|RECEIVE|^-- Done|5"
  "endless RETR, no size|accept|endlessretr|RECEIVE|^-- Message 1 longer than its size, aborting|5"
  "stop in attachment|slowread|mailbox|SEND|^-- Error sending aborting!|0"
  "kill -9 in bookkeeping|killtest|mailbox|SEND||0"
  "full disk INBOUND|accept|fullinbound|RECEIVE|^-- Could not write to Inbound directory, not decoded: BIG\\.ZIP|5"
  "full disk SAVEEMAIL|accept|fullsave|RECEIVE|^-- Could not write to SaveEmail directory|5"
  "malformed inputs|accept|malformed|SEND||0"
)

# The scripted servers: an SMTP and a POP3 listener, every connection gets
# its listener's behaviour; the commands they were given go to a log. The
# POP3 mailbox is the folder of mails given (sorted by name). Ends once the
# run has ended (the FIFO it waits on is closed).
server() {
  /usr/bin/python3 - "$@" <<'PY'
import os, socket, struct, sys, threading, time
smtp_mode, pop_mode, portfile, hold, mails_dir, cmdlog = sys.argv[1:7]
log_lock = threading.Lock()

def note(text):
    with log_lock:
        with open(cmdlog, "a", encoding="latin-1") as f:
            f.write(text + "\n")

def lines(c):
    data = b""
    while True:
        while b"\n" not in data:
            more = c.recv(65536)
            if not more:
                return
            data += more
        line, data = data.split(b"\n", 1)
        yield line.rstrip(b"\r").decode("latin-1"), data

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
    rest = b""
    while True:
        while b"\n" not in rest:
            more = c.recv(65536)
            if not more:
                return
            rest += more
        line, rest = rest.split(b"\n", 1)
        cmd = line.rstrip(b"\r").decode("latin-1")
        note("smtp: " + cmd)
        verb = cmd[:4].upper()
        if verb == "QUIT":
            c.sendall(b"221 bye\r\n")
            return
        if verb != "DATA":
            c.sendall(b"250 ok\r\n")
            continue
        c.sendall(b"354 go ahead\r\n")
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
        rest = rest.split(b"\r\n.\r\n", 1)[1]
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
    names = sorted(n for n in os.listdir(mails_dir)) if os.path.isdir(mails_dir) else []
    return [open(os.path.join(mails_dir, n), "rb").read() for n in names]

def stuffed(mail):
    out = []
    for l in mail.split(b"\r\n"):
        out.append(b"." + l if l.startswith(b".") else l)
    return b"\r\n".join(out)

def pop3(c, mode):
    c.settimeout(60)
    mails = mailbox()
    c.sendall(b"+OK scripted POP3\r\n")
    for cmd, _ in lines(c):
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
            c.sendall(b"+OK\r\n")
        elif verb == "QUIT":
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
PY
}

# A mail with a Base64 attachment NAME of SIZE random bytes.
make_mail() {
  /usr/bin/python3 - "$@" <<'PY'
import base64, os, sys
path, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = base64.encodebytes(os.urandom(size)).replace(b"\n", b"\r\n")
open(path, "wb").write(
    b"From: node@example.org\r\nTo: gate@example.org\r\nSubject: files\r\n"
    b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_fault.boundary_1\"\r\n\r\n"
    b"--=_fault.boundary_1\r\nContent-Type: text/plain\r\n\r\nfiles\r\n"
    b"--=_fault.boundary_1\r\nContent-Type: application/octet-stream; name=\"" + name.encode() + b"\"\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\n" + body + b"--=_fault.boundary_1--\r\n")
PY
}

# Malformed input: COUNT inputs spread over stored netmail, outbound
# packets, VFIDO packets and lists, flow files with garbage lines and mails
# of broken MIME, each a mutation of a sound one or random bytes.
make_malformed() {
  /usr/bin/python3 - "$@" <<'PY'
import base64, os, random, struct, sys
node, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
def mutate(b):
    b = bytearray(b)
    for _ in range(rnd.randint(0, 3)):
        op = rnd.randint(0, 3)
        if op == 0 and b:
            for _ in range(rnd.randint(1, 16)):
                b[rnd.randrange(len(b))] = rnd.randrange(256)
        elif op == 1 and b:
            del b[rnd.randrange(len(b)):]
        elif op == 2:
            i = rnd.randint(0, len(b))
            b[i:i] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 300)))
        else:
            i = rnd.randint(0, len(b))
            b[i:i] = rnd.choice([b"\x00", b"\r", b"\n", b"\x01", b"\xff" * 40, b"--=_fault.boundary_1\r\n", b"..\r\n"])
    return bytes(b)
def rand_bytes():
    return bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 3000)))
def some(b):
    return rand_bytes() if rnd.random() < 0.15 else mutate(b)
def msg(n):
    head = (b"Sysop".ljust(36, b"\0") + b"Node".ljust(36, b"\0") +
            (node + "/files/F%d.ZIP" % n).encode()[:71].ljust(72, b"\0") +
            b"24 Dec 26  10:00:00".ljust(20, b"\0") +
            struct.pack("<13H", 0, n % 3 + 1, 9, 0, 230, 230, 2, 2, 0, 0, 0, 0x0100 | (0x10 if n % 2 else 0), 0))
    return head + b"\x01INTL 2:230/1 2:230/9\r\x01MSGID: 2:230/9 1\rHello\r\0"
def pkt(n):
    head = struct.pack("<12H", 9, 1, 2026, 11, 24, 10, 0, 0, 0, 2, 230, 230) + b"\0\0" + b"\0" * 8 + b"\0" * 20
    m = struct.pack("<7H", 2, 9, 1, 230, 230, 0, 0) + b"24 Dec 26  10:00:00\0Node\0Sysop\0Subj\0Text\r\0"
    return head + m + b"\0\0"
def mail(n):
    att = base64.encodebytes(bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 2000)))).replace(b"\n", b"\r\n")
    return (b"From: node@example.org\r\nSubject: x\r\nContent-Type: multipart/mixed; boundary=\"=_fault.boundary_1\"\r\n\r\n"
            b"--=_fault.boundary_1\r\nContent-Type: application/octet-stream; name=\"P%d.PKT\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" % n + att + b"--=_fault.boundary_1--\r\n")
os.makedirs(node + "/files", exist_ok=True)
for n in range(count):
    kind = n % 5
    addr = n % 4 + 1
    if kind == 0:
        open("%s/netmail/%d.MSG" % (node, n + 2), "wb").write(some(msg(n)))
        open("%s/files/F%d.ZIP" % (node, n), "wb").write(os.urandom(200))
    elif kind == 1:
        open("%s/out/00E6%04X.%sUT" % (node, addr, rnd.choice("OCHD")), "ab").write(some(pkt(n)))
    elif kind == 2:
        open("%s/vfido/%08X.PKT" % (node, n), "wb").write(some(pkt(n)))
        open("%s/vfido/%08X.LST" % (node, n), "wb").write(
            some(b"2:230/%d\r\n%s/vfido/%08X.PKT\r\n" % (addr, node.encode(), n)))
    elif kind == 3:
        open("%s/files/G%d.ZIP" % (node, n), "wb").write(os.urandom(300))
        good = b"^%s/files/G%d.ZIP\r\n#%s/files/G%d.ZIP\r\n~gone\r\n" % (node.encode(), n, node.encode(), n)
        open("%s/out/00E6%04X.%sLO" % (node, addr, rnd.choice("FCHD")), "ab").write(some(good))
    else:
        open("%s/mails/%05d.eml" % (node, n), "wb").write(some(mail(n)))
PY
}

# Runs netferry in folder DIR with the command line given, in the
# background; sets run_pid.
start_run() {
  local dir=$1; shift
  (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM W32_HEADLESS=1 W32_PROGRAM_DIR="$dir" \
    W32_SERVICES="$dir/services" W32_POWER_LOG="$dir/power.log" W32_EDITOR=/bin/true W32_TERMINAL=/bin/true \
    W32_PHONEBOOK="$dir/phonebook" W32_REGISTRY_DIR="$dir/registry" W32_DIALUP_LIBRARY="$dir/none.so" \
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    timeout -k 5 60 "$root/$bin/netferry" "$@" >"$dir/stdout" 2>"$dir/stderr") &
  run_pid=$!
}

# One node: folders, a file waiting for 2:230/1 (SIZE bytes; 0: nothing
# waiting), settings for both sides (NETTIMEOUT: the fifth argument, else
# the run's), the scripted servers started.
setup_node() {
  local dir=$1 smtp_mode=$2 pop_mode=$3 size=$4 nettimeout=${5:-$timeout_s}
  mkdir -p "$dir/out" "$dir/files" "$dir/inbound" "$dir/save" "$dir/netmail" "$dir/vfido" "$dir/mails" "$dir/srv"
  if [ "$size" -gt 0 ]; then
    head -c "$size" /dev/urandom >"$dir/files/nodelist.zip"
    printf '%s\r\n' "$dir/files/nodelist.zip" >"$dir/out/00e60001.flo"
  fi
  printf '@ALL\r\n' >"$dir/NETFERRY.FLT"
  mkfifo "$dir/srv/hold"
  server "$smtp_mode" "$pop_mode" "$dir/srv/port" "$dir/srv/hold" "$dir/mails" "$dir/srv/commands" \
    >"$dir/srv/out" 2>&1 &
  server_pid=$!
  exec {hold}>"$dir/srv/hold"
  for _ in $(seq 100); do [ -s "$dir/srv/port" ] && break; sleep 0.1; done
  read -r smtp_port pop_port <"$dir/srv/port" || { smtp_port=1; pop_port=1; }
  printf 'smtp %s/tcp\npop3 %s/tcp\n' "$smtp_port" "$pop_port" >"$dir/services"
  {
    printf 'OUTBOUND %s\r\nHOST 127.0.0.1\r\nNETTIMEOUT %s\r\nOURZONE 2\r\nFROMEMAIL gate@example.org\r\n' "$dir/out" "$nettimeout"
    for n in 1 2 3 4; do printf 'REDIRECT 2:230/%s node%s@example.org Node %s\r\n' "$n" "$n" "$n"; done
    printf 'POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD secret\r\n'
    printf 'INBOUND %s\r\nSAVEEMAIL %s\r\nNETMAIL %s\r\nVFIDO %s\r\n' "$dir/inbound" "$dir/save" "$dir/netmail" "$dir/vfido"
  } >"$dir/NETFERRY.INI"
}

stop_servers() {
  exec {hold}>&-
  wait "$server_pid" 2>/dev/null
}

# A 1 MiB disk on DIR; fails without root.
small_disk() {
  [ "$(id -u)" = 0 ] || return 1
  mount -t tmpfs -o size=1m tmpfs "$1" || return 1
  mounts+=("$1")
}

# "yes" when the files hold no control character (NUL included) but line
# ends and TABs.
clean_text() {
  [ "$(cat "$@" 2>/dev/null | tr -d '\r\n\t' | LC_ALL=C tr -cd '\000-\037\177' | wc -c)" = 0 ] && echo yes || echo NO
}

# The common verdicts of one whole run in DIR: sets lost, double, ended, clean.
verdicts() {
  local dir=$1 log=$2 line=$3 want=$4 code=$5 before=$6
  local after sent deletes side
  # Lines logged while a mail's text is read or sent reach only the window.
  side=$([ "$log" = SEND ] && echo Send || echo Get)
  after=$(cd "$dir" && sha256sum $watch 2>/dev/null)
  lost=$([ "$before" = "$after" ] && echo yes || echo NO)
  # A mail deleted from the server must be whole in its saved copy; a mail
  # whose attachment could not be kept must not be deleted.
  if grep -q "^pop3: DELE" "$dir/srv/commands" 2>/dev/null && [ "$(ls -A "$dir/mails")" ]; then
    case $pop in cutretr | endlessretr | fullinbound | fullsave) lost=NO ;; esac
  fi
  case $pop in cutretr | fullinbound) [ -z "$(ls -A "$dir/inbound")" ] || lost=NO ;; esac
  sent=$(grep -c -- "-- Message sent!" "$dir/SEND.LOG" 2>/dev/null || true)
  deletes=$(grep "^pop3: DELE" "$dir/srv/commands" 2>/dev/null | sort | uniq -d | wc -l)
  double=$([ "${sent:-0}" -le "$mails" ] && [ "$deletes" = 0 ] && echo yes || echo NO)
  ended=NO
  # A side with nothing to do writes no log; one that ran closes its section.
  if [ "$code" = "$want" ] && grep -q -- "-- Logfile closed" "$dir/$log.LOG" 2>/dev/null &&
     { [ ! -e "$dir/SEND.LOG" ] || grep -q -- "-- Logfile closed" "$dir/SEND.LOG"; } &&
     grep -q -- "-- Logfile closed" "$dir/RECEIVE.LOG" 2>/dev/null &&
     { [ -z "$line" ] || tr -d '\r' <"$dir/$log.LOG" | grep -qE -- "$line" ||
       sed -n "s/^${side}Activity //p" "$dir/stdout" | grep -qE -- "$line"; } &&
     tail -n 1 "$dir/stdout" | grep -qx "GetActivity -- AUTOMATIC SHUTDOWN"; then ended=yes; fi
  clean=$(clean_text "$dir/stdout" "$dir/SEND.LOG" "$dir/RECEIVE.LOG")
}

# kill -9 at random moments of real send runs: killtest.sh is the engine,
# with few addresses per round so that its kills fall into bookkeeping.
row_killtest() {
  local dir=$1 out
  mkdir -p "$dir"
  bash scripts/killtest.sh "$bin" "$kills" 3 >"$dir/killtest.out" 2>&1
  code=$?
  out="$dir/killtest.out"
  lost=$(grep -qE "missing|half-written" "$out" && echo NO || echo yes)
  double=$(grep -q "deleted while its line stays" "$out" && echo NO || echo yes)
  ended=$([ "$code" = 0 ] && grep -q "the run after the kill finished every flow file" "$out" &&
    grep -q "killtest: all $kills rounds ok" "$out" && echo yes || echo NO)
  clean=$(clean_text "$out")
  detail="$out"
}

# Malformed input: whole runs, ten inputs each; every run ends within its
# bound with an exit code of an unattended run, no sanitizer report, nothing
# outside the node touched, clean lines.
row_malformed() {
  local dir=$1 runs=$(( (malformed + 9) / 10 )) r node code_r bad=0
  mkdir -p "$dir/outside"
  head -c 5000 /dev/urandom >"$dir/outside/keep.zip"
  local outside_before outside_after
  # The row's own notes (codes, the first failure) sit in a folder of theirs.
  mkdir -p "$dir/notes"
  outside_before=$(cd "$dir" && find . -path ./node -prune -o -path ./notes -prune -o -print | sort; sha256sum outside/*)
  lost=yes double=yes ended=yes clean=yes
  detail="$dir/node/SEND.LOG"
  for ((r = 1; r <= runs; r++)); do
    node="$dir/node"
    rm -rf "$node"
    setup_node "$node" accept malformed 0
    make_malformed "$node" "$r" 10
    start_run "$node" /AUTO /SHUTDOWN
    wait "$run_pid"
    code_r=$?
    stop_servers
    echo "$code_r" >>"$dir/notes/codes"
    case $code_r in 0 | 2 | 4 | 5) ;; *) ended=NO ;; esac
    grep -qE "Sanitizer|runtime error|Runtime error" "$node/stderr" && ended=NO
    deletes=$(grep "^pop3: DELE" "$node/srv/commands" 2>/dev/null | sort | uniq -d | wc -l)
    [ "$deletes" = 0 ] || double=NO
    # One file, one mail: a waiting file named twice is sent once.
    [ -z "$(tr -d '\r' <"$node/SEND.LOG" 2>/dev/null | grep '^-- Sending ' | sort | uniq -d)" ] || double=NO
    [ "$(clean_text "$node/stdout" "$node/SEND.LOG" "$node/RECEIVE.LOG")" = yes ] || clean=NO
    if [ "$ended$clean$double" != yesyesyes ] && [ $bad = 0 ]; then
      bad=1
      cp -r "$node" "$dir/notes/failed-run-$r"
      detail="$dir/notes/failed-run-$r/stderr"
      echo "  run $r: exit $code_r" >"$dir/notes/first-failure"
    fi
  done
  outside_after=$(cd "$dir" && find . -path ./node -prune -o -path ./notes -prune -o -print | sort; sha256sum outside/*)
  [ "$outside_before" = "$outside_after" ] || lost=NO
  # Which ends the runs came to, for the row's detail.
  detail_codes=$(sort "$dir/notes/codes" | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
  code=0
}

printf '%-24s %-9s %-13s %-10s %-10s %-11s %s\n' "fault" "result" "nothing lost" "no double" "clear end" "clean lines" "seconds"
failed=0
for row in "${ROWS[@]}"; do
  IFS='|' read -r name smtp pop log line want <<<"$row"
  # FAULTS_ONLY=TEXT runs only the rows whose name holds TEXT.
  [[ $name == *"${FAULTS_ONLY:-}"* ]] || continue
  dir="$work/$smtp-$pop"
  detail=""
  code=""
  detail_codes=""
  start=$(date +%s%N)
  if [ "$smtp" = killtest ]; then
    row_killtest "$dir"
  elif [ "$pop" = malformed ]; then
    row_malformed "$dir"
  else
    size=1000
    case $smtp in dropdata) size=65536 ;; slowread) size=$((20 << 20)) ;; esac
    case $pop in cutretr | endlessretr | fullinbound | fullsave) size=0 ;; esac
    # The files that must stay as they were, and how many mails may go.
    watch="files/nodelist.zip out/00e60001.flo"
    mails=1
    # Rows where the answer after the data is known: with a long NETTIMEOUT,
    # the run must still end at once.
    prompt=0
    case $smtp in reject | reject2 | closeafter) prompt=1 ;; esac
    setup_node "$dir" "$smtp" "$pop" "$size" "$([ $prompt = 1 ] && echo 30 || echo "$timeout_s")"
    case $smtp in
      devswap | multiline)
        # A second file, for 2:230/2, that goes after the first.
        head -c 3000 /dev/urandom >"$dir/files/swapped.bin"
        printf '%s\r\n' "$dir/files/swapped.bin" >"$dir/out/00e60002.flo"
        ;;
    esac
    # The first file goes and is booked; the second's line must stay.
    [ "$smtp" = devswap ] && watch="files/nodelist.zip out/00e60002.flo"
    # Both go and are booked: only the files themselves stay.
    [ "$smtp" = multiline ] && watch="files/nodelist.zip files/swapped.bin" && mails=2
    case $pop in
      cutretr) make_mail "$dir/mails/1.eml" HALF.ZIP 65536 ;;
      endlessretr) make_mail "$dir/mails/1.eml" ENDLESS.ZIP 1000 ;;
      fullinbound | fullsave) make_mail "$dir/mails/1.eml" BIG.ZIP $((2 << 20)) ;;
    esac
    disk=ok
    case $pop in
      fullinbound) small_disk "$dir/inbound" || disk=skipped ;;
      fullsave) small_disk "$dir/save" || disk=skipped ;;
    esac
    if [ $disk = skipped ]; then
      stop_servers
      printf '%-24s %s\n' "$name" "skipped (not root)"
      continue
    fi
    before=$(cd "$dir" && sha256sum $watch 2>/dev/null)
    start_run "$dir" /AUTO /SHUTDOWN
    if [ "$smtp" = slowread ]; then
      # The close request comes while the attachment is under way.
      for _ in $(seq 300); do grep -q "content under way" "$dir/srv/commands" 2>/dev/null && break; sleep 0.1; done
      sleep 0.5
      # The busy file the send holds, to be gone once it has stopped.
      ls "$dir/out" | grep -qi '\.bsy$' && busy=held || busy=none
      kill -TERM "$run_pid" 2>/dev/null
    fi
    wait "$run_pid"
    code=$?
    stop_servers
    verdicts "$dir" "$log" "$line" "$want" "$code" "$before"
    # An answer already known is acted on at once, not after NETTIMEOUT.
    [ $prompt = 1 ] && [ $(($(date +%s%N) - start)) -gt 15000000000 ] && ended=NO
    [ "$smtp" = devswap ] && [ -e "$dir/out/00e60001.flo" ] && ended=NO
    if [ "$smtp" = multiline ]; then
      [ -e "$dir/out/00e60001.flo" ] || [ -e "$dir/out/00e60002.flo" ] && ended=NO
      [ "$(grep -c -- "-- Message sent!" "$dir/SEND.LOG")" = 2 ] || ended=NO
    fi
    # A stopped send leaves no busy file behind.
    # The stop is taken as the Exit button; the window says so (the log of
    # a mail's content is suspended, so the line reaches only the window).
    [ "$smtp" = slowread ] && { [ "$busy" = none ] || ls "$dir/out" | grep -qi '\.bsy$'; } && ended=NO
    [ "$smtp" = slowread ] && ! grep -qx "SendActivity -- Aborted, shutting down..." "$dir/stdout" && ended=NO
    # The number of the fetched mail is kept even when the get broke off.
    [ "$pop" = cutretr ] && [ ! -s "$dir/save/HIGHEST.DAT" ] && lost=NO
    # The endless text was given up at its bound, not when the server stopped.
    [ "$pop" = endlessretr ] && [ "$(stat -c %s "$dir/save/00000001.TXT" 2>/dev/null || echo 0)" -gt $((65 << 20)) ] &&
      ended=NO
    detail="$dir/$log.LOG"
    for m in "${mounts[@]}"; do ls -la "$m" >"$dir/srv/small-disk.txt"; umount "$m" 2>/dev/null; done
    mounts=()
  fi
  tenths=$((($(date +%s%N) - start) / 100000000))
  seconds="$((tenths / 10)).$((tenths % 10))"
  result=ok
  for v in "$lost" "$double" "$ended" "$clean"; do [ "$v" = yes ] || result=FAILED; done
  [ "$result" = ok ] || failed=1
  printf '%-24s %-9s %-13s %-10s %-10s %-11s %s\n' "$name" "$result" "$lost" "$double" "$ended" "$clean" "$seconds"
  if [ "$result" != ok ]; then
    [ -n "$detail_codes" ] && echo "  exit codes of the runs: $detail_codes"
    [ -n "$code" ] && echo "  exit $code"
    [ -s "$dir/notes/first-failure" ] && cat "$dir/notes/first-failure"
    echo "  last lines of $detail:"; tail -n 8 "$detail" 2>/dev/null | sed 's/^/    /'
  fi
done
exit "$failed"
