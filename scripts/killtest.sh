#!/usr/bin/env bash
# Kills real send runs with SIGKILL at random moments and checks that every
# flow file is either as it was or as it should become after the mails that
# went: never missing early, never half-written. Then one run without a kill
# must finish the work.
#   scripts/killtest.sh BIN [ROUNDS] [ADDRESSES]
# BIN: the folder of the built netferry. A short form runs under CTest.
set -euo pipefail
bin=$(cd "$1" && pwd)
rounds=${2:-20}
addresses=${3:-12}
work=$(mktemp -d /tmp/netferry-kill.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"; echo "work $work"
}
trap cleanup EXIT

source "$(dirname "$0")/ports.sh"
port=$(free_port)
# A sink that accepts every mail and keeps nothing.
/usr/bin/python3 - "$port" > "$work/smtp.out" 2>&1 <<'PY' &
import asyncio, sys
from aiosmtpd.controller import Controller
class Sink:
    async def handle_DATA(self, server, session, envelope):
        return '250 OK'
c = Controller(Sink(), hostname='127.0.0.1', port=int(sys.argv[1]))
c.start()
asyncio.get_event_loop().run_forever()
PY
pids+=($!)
wait_for_port "$port"

node="$work/node"
# The node: per address a flow file of two lines (the first to be deleted
# after sending), its two files, and a comment-like line a mailer marked sent.
make_node() {
  rm -rf "$node"
  mkdir -p "$node/OUT" "$node/FILES"
  {
    echo "HOST 127.0.0.1"
    echo "FROMEMAIL gate@example.org"
    echo "OURZONE 2"
    echo "OUTBOUND $node/OUT"
    echo "NETTIMEOUT 10"
    for ((n = 1; n <= addresses; n++)); do echo "REDIRECT 2:230/$n node$n@example.org Node $n"; done
  } | sed 's/$/\r/' > "$node/NETFERRY.INI"
  printf 'smtp %s/tcp\n' "$port" > "$node/services"
  for ((n = 1; n <= addresses; n++)); do
    hex=$(printf '00E6%04X' "$n")
    head -c $((3000 + n * 97)) /dev/urandom > "$node/FILES/A$n.ZIP"
    head -c $((5000 + n * 89)) /dev/urandom > "$node/FILES/B$n.ZIP"
    printf '^%s\r\n~%s\r\n%s\r\n' "$node/FILES/A$n.ZIP" "$node/FILES/OLD$n.ZIP" "$node/FILES/B$n.ZIP" \
      > "$node/OUT/$hex.FLO"
  done
}

run_env() {
  echo W32_PROGRAM_DIR="$node" W32_HEADLESS=1 W32_SERVICES="$node/services" W32_EDITOR=true \
    W32_POWER_LOG="$node/power.log"
}
netferry() {
  env $(run_env) "$bin/netferry" /SEND /SHUTDOWN > "$node/stdout" 2>&1
}
# Starts a run, lets it go for the seconds given and kills it; returns once
# it is gone. A plain command in the background, so the pid is the
# program's own (env execs it), not a shell's.
kill_run_after() {
  env $(run_env) "$bin/netferry" /SEND /SHUTDOWN > "$node/stdout" 2>&1 &
  local pid=$!
  sleep "$1"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Each flow file must read as one of the states the bookkeeping passes
# through: all three lines, the A line marked sent in place ("~" over its
# first byte), both marked, or compacted at the run's end to the line a
# mailer marked (so the file is never empty and never goes).
check_node() {
  local round=$1 bad=0
  for ((n = 1; n <= addresses; n++)); do
    hex=$(printf '00E6%04X' "$n")
    flow="$node/OUT/$hex.FLO"
    a=$(printf '^%s\r\n' "$node/FILES/A$n.ZIP"; echo x); a=${a%x}
    old=$(printf '~%s\r\n' "$node/FILES/OLD$n.ZIP"; echo x); old=${old%x}
    b=$(printf '%s\r\n' "$node/FILES/B$n.ZIP"; echo x); b=${b%x}
    am="~${a:1}" bm="~${b:1}"
    if [ ! -e "$flow" ]; then
      echo "round $round: $hex.FLO missing"; bad=1; continue
    fi
    content=$(cat "$flow"; echo x); content=${content%x}
    case "$content" in
      "$a$old$b" | "$am$old$b" | "$am$old$bm" | "$old$b" | "$old") ;;
      *) echo "round $round: $hex.FLO half-written or wrong:"; od -c "$flow" || true; bad=1 ;;
    esac
    # A goes only after its line: a deleted A has no live line left.
    if [ ! -e "$node/FILES/A$n.ZIP" ] && [ "$content" = "$a$old$b" ]; then
      echo "round $round: A$n.ZIP deleted while its line stays"; bad=1
    fi
  done
  return $bad
}

failures=0
for ((round = 1; round <= rounds; round++)); do
  make_node
  # A moment anywhere in the run: before the first mail, in the bookkeeping
  # of any of them, after the last.
  delay=$(/usr/bin/python3 -c "import random; print(round(random.uniform(0.2, $addresses * 1.3), 2))")
  kill_run_after "$delay"
  sent=$(grep -c 'Message sent!' "$node/stdout" || true)
  if check_node "$round"; then
    echo "round $round: killed after ${delay}s, $sent mail(s) accepted: ok"
  else
    echo "round $round: killed after ${delay}s, $sent mail(s) accepted: FAILED"
    failures=$((failures + 1))
  fi
done

# After a kill, one whole run finishes what is left: busy files the killed
# run left (lower case, as the program names them, holding its dead id) are
# taken back by the run itself, and none is left after it.
make_node
kill_run_after 1
netferry || true
# Every flow file holds only lines marked sent; every A is deleted, every B
# is still there.
done_ok=1
for ((n = 1; n <= addresses; n++)); do
  hex=$(printf '00E6%04X' "$n")
  flow="$node/OUT/$hex.FLO"
  [ -e "$flow" ] && ! tr -d '\r' < "$flow" | grep -qv '^~' && [ ! -e "$node/FILES/A$n.ZIP" ] &&
    [ -e "$node/FILES/B$n.ZIP" ] || done_ok=0
done
left=$(find "$node/OUT" -iname '*.bsy' | wc -l)
if [ $done_ok = 1 ] && [ "$left" -eq 0 ]; then
  echo "the run after the kill finished every flow file and left no busy file"
else
  echo "the run after the kill left work undone or $left busy file(s)"; ls -la "$node/OUT"; tail -20 "$node/stdout"
  failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "killtest: all $rounds rounds ok" || echo "killtest: $failures failure(s)"
exit $((failures > 0))
