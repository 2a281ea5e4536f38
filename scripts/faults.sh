#!/usr/bin/env bash
# The fault matrix: the built program, headless, against scripted faults of
# a mail server, one row per fault, each row checked and printed:
#   nothing lost   the outbound's file and flow file are still there, unchanged
#   no double      nothing was sent or deleted twice (no "-- Message sent!" twice)
#   clear end      the run ended by itself (within its bound) with the row's
#                  exit code, both logs closed their section, and the row's own
#                  clear line is there
#   clean lines    no control character in the output or the logs
# FAULTS_SHORT=1 (CI) uses a 1 s NETTIMEOUT. BIN names the program folder
# (build/test/bin by default). A row is one line of the ROWS table below:
# name, server behaviour, the line the send side's log must show, and the
# exit code of the unattended run (4: the send did not complete).
set -uo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/test/bin}
timeout_s=$([ "${FAULTS_SHORT:-0}" = 1 ] && echo 1 || echo 3)
work=$(mktemp -d /tmp/netferry-faults-XXXXXX)
trap 'rm -rf "$work"' EXIT

# name|behaviour|line of SEND.LOG (a grep -E pattern)|exit code
ROWS=(
  "silent server|silent|^-- Done|4"
  "closes after connect|close|^-- Done|4"
  "reset after connect|reset|^-- Done|4"
  "endless reply|endless|^-- Reply too long, aborting|4"
  "1 MB line|bigline|^<- x{10}|4"
  "NUL bytes and escapes|nul|^<- 220 hel\\?lo \\?\\[2J|4"
)

# The scripted server: every connection gets the behaviour; ends once the
# run has ended (the FIFO it waits on is closed).
server() {
  python3 - "$1" "$2" "$3" <<'PY'
import socket, struct, sys, threading
mode, portfile, hold = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
open(portfile, "w").write(str(listener.getsockname()[1]))

def answer_quit(c):
    c.settimeout(30)
    data = b""
    while b"\n" not in data:
        more = c.recv(4096)
        if not more:
            return
        data += more
    c.sendall(b"221 bye\r\n")

def serve(c):
    try:
        if mode == "silent":
            c.settimeout(60)
            while c.recv(4096):
                pass
        elif mode == "close":
            pass
        elif mode == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif mode == "endless":
            burst = (b"220-" + b"y" * 200 + b"\r\n") * 50
            while True:
                c.sendall(burst)
        elif mode == "bigline":
            c.sendall(b"x" * (1 << 20) + b"\r\n220 ok\r\n")
            answer_quit(c)
        elif mode == "nul":
            c.sendall(b"220 hel\x00lo\r\n" .replace(b"\x00lo", b"\x01lo \x1b[2J\x00tail") + b"\r\n")
            answer_quit(c)
    except OSError:
        pass
    finally:
        c.close()

def accept():
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
open(hold).read()
PY
}

printf '%-24s %-9s %-13s %-10s %-10s %-11s %s\n' "fault" "result" "nothing lost" "no double" "clear end" "clean lines" "seconds"
failed=0
for row in "${ROWS[@]}"; do
  IFS='|' read -r name mode line want <<<"$row"
  dir="$work/$mode"
  mkdir -p "$dir/out" "$dir/files"
  head -c 1000 /dev/urandom >"$dir/files/nodelist.zip"
  printf '%s\r\n' "$dir/files/nodelist.zip" >"$dir/out/00e60001.flo"
  before=$(cd "$dir" && sha256sum files/nodelist.zip out/00e60001.flo)
  mkfifo "$dir/hold"
  server "$mode" "$dir/port" "$dir/hold" &
  server_pid=$!
  exec {hold}>"$dir/hold"
  for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  port=$(cat "$dir/port" 2>/dev/null || echo 1)
  printf 'smtp %s/tcp\npop3 %s/tcp\n' "$port" "$port" >"$dir/services"
  printf 'OUTBOUND %s\r\nHOST 127.0.0.1\r\nNETTIMEOUT %s\r\nOURZONE 2\r\nREDIRECT 2:230/1 node1@example.org Node One\r\nPOPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD secret\r\n' \
    "$dir/out" "$timeout_s" >"$dir/NETFERRY.INI"
  start=$(date +%s%N)
  (cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM W32_HEADLESS=1 W32_PROGRAM_DIR="$dir" \
    W32_SERVICES="$dir/services" W32_POWER_LOG="$dir/power.log" W32_EDITOR=/bin/true W32_TERMINAL=/bin/true \
    W32_PHONEBOOK="$dir/phonebook" W32_REGISTRY_DIR="$dir/registry" W32_DIALUP_LIBRARY="$dir/none.so" \
    timeout -k 5 60 "$OLDPWD/$bin/netferry" /AUTO /SHUTDOWN >"$dir/stdout" 2>"$dir/stderr")
  code=$?
  tenths=$((($(date +%s%N) - start) / 100000000))
  seconds="$((tenths / 10)).$((tenths % 10))"
  exec {hold}>&-
  wait "$server_pid" 2>/dev/null
  after=$(cd "$dir" && sha256sum files/nodelist.zip out/00e60001.flo 2>/dev/null)
  lost=$([ "$before" = "$after" ] && echo yes || echo NO)
  sent=$(grep -c -- "-- Message sent!" "$dir/SEND.LOG" 2>/dev/null || true)
  double=$([ "${sent:-0}" -le 1 ] && echo yes || echo NO)
  ended=NO
  if [ "$code" = "$want" ] && grep -q -- "-- Logfile closed" "$dir/SEND.LOG" 2>/dev/null &&
     grep -q -- "-- Logfile closed" "$dir/RECEIVE.LOG" 2>/dev/null &&
     tr -d '\r' <"$dir/SEND.LOG" | grep -qE -- "$line" &&
     tail -n 1 "$dir/stdout" | grep -qx "GetActivity -- AUTOMATIC SHUTDOWN"; then ended=yes; fi
  clean=$(cat "$dir/stdout" "$dir/SEND.LOG" "$dir/RECEIVE.LOG" 2>/dev/null | tr -d '\r\n\t' |
    LC_ALL=C grep -c '[[:cntrl:]]' >/dev/null && echo NO || echo yes)
  result=ok
  for v in "$lost" "$double" "$ended" "$clean"; do [ "$v" = yes ] || result=FAILED; done
  [ "$result" = ok ] || failed=1
  printf '%-24s %-9s %-13s %-10s %-10s %-11s %s\n' "$name" "$result" "$lost" "$double" "$ended" "$clean" "$seconds"
  if [ "$result" != ok ]; then
    echo "  exit $code; last lines of SEND.LOG:"; tail -n 5 "$dir/SEND.LOG" 2>/dev/null | sed 's/^/    /'
  fi
done
exit "$failed"
