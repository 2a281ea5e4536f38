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
# one line of the ROWS table below; the servers and inputs of the rows are
# the programs of scripts/faults/.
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

# The columns of a row ("-": none, or the run's own):
#   name        what the row is called (FAULTS_ONLY=TEXT runs the rows whose
#               name holds TEXT)
#   SMTP, POP3  the behaviours of the two scripted servers (fault_server.py)
#   log, line   the log that must show the row's line (SEND or RECEIVE) and
#               that line (a grep -E pattern; empty: none)
#   exit        the exit code of the unattended run (4: the send did not
#               complete, 5: the get did not complete)
#   engine      run: one run of the program, checked by the columns below;
#               killtest: scripts/killtest.sh; malformed: runs over
#               make_malformed.py's inputs; getfault: a get of three mails
#               with attachments that the fault (POP3) or the checks column
#               (term: SIGTERM once the second mail's text is under way)
#               interrupts, then a clean get; getkill: such gets killed
#               with SIGKILL, round after round, while an attachment is
#               decoded, right after the first DELE, or at a random moment
#   size        bytes of files/nodelist.zip, waiting for 2:230/1 (0: nothing)
#   NETTIMEOUT  of the run's settings
#   within      seconds the row may take at most, whatever its NETTIMEOUT
#   second      bytes of files/swapped.bin, waiting for 2:230/2 after the
#               first (0: nothing)
#   unchanged   the files that must stay as they were (comma-separated)
#   mails       how many mails may go
#   mail        the one mail of the POP3 mailbox: the name and the bytes of
#               its attachment (make_mail.py)
#   disk        the node folder that gets a 1 MiB disk
#   checks      the row's own steps and checks (the check_ functions below)
# name|SMTP|POP3|log|line|exit|engine|size|NETTIMEOUT|within|second|unchanged|mails|mail|disk|checks
ROWS=(
  "silent server|silent|silent|SEND|^-- Done|4|run|1000|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "closes after connect|close|close|SEND|^-- Done|4|run|1000|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "reset after connect|reset|reset|SEND|^-- Done|4|run|1000|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "endless reply|endless|endless|SEND|^-- Reply too long, aborting|4|run|1000|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "1 MB line|bigline|bigline|SEND|^<- x{10}|4|run|1000|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "NUL bytes and escapes|nul|nul|SEND|^<- 220 hel\\?lo \\?\\[2J|4|run|1000|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "drop in DATA|dropdata|mailbox|SEND|^-- Error sending aborting!|4|run|65536|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "554 after the data|reject|mailbox|SEND|^-- Mail refused, going on without|4|run|1000|30|15|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "451 in two lines|reject2|mailbox|SEND|^-- Mail refused, going on without|4|run|1000|30|15|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "refused rcpt, next goes|rcpt1|mailbox|SEND|^-- Mail refused, going on without|4|run|1000|30|15|3000|files/nodelist.zip,out/00e60001.flo|1|-|-|gone=out/00e60002.flo sent=1 nobusy"
  "two entries, one flow|accept|mailbox|SEND|^-- Message sent!|0|run|1000|-|-|0|NETFERRY.FLT|1|-|-|twice gone=out/00e60001.flo,files/nodelist.zip sent=1 nobusy updated"
  "close after the data|closeafter|mailbox|SEND|^-- Error sending aborting!|4|run|1000|30|15|0|files/nodelist.zip,out/00e60001.flo|1|-|-|-"
  "multi-line 250|multiline|mailbox|SEND|^-- Message sent!|0|run|1000|-|-|3000|files/nodelist.zip,files/swapped.bin|2|-|-|gone=out/00e60001.flo,out/00e60002.flo sent=2"
  "device link in DATA|devswap|mailbox|SEND|^-- Could not find .*SWAPPED\\.BIN|4|run|1000|-|-|3000|files/nodelist.zip,out/00e60002.flo|1|-|-|gone=out/00e60001.flo"
  "drop in RETR|accept|cutretr|RECEIVE|^-- Done|5|run|0|-|-|0|files/nodelist.zip,out/00e60001.flo|1|HALF.ZIP:65536|-|undeleted empty_inbound highest"
  "endless RETR, no size|accept|endlessretr|RECEIVE|^-- Message 1 longer than its size, aborting|5|run|0|-|-|0|files/nodelist.zip,out/00e60001.flo|1|ENDLESS.ZIP:1000|-|undeleted copy_bound"
  "stop in attachment|slowread|mailbox|SEND|^-- Error sending aborting!|0|run|20<<20|-|-|0|files/nodelist.zip,out/00e60001.flo|1|-|-|stop"
  "kill -9 in bookkeeping|killtest|mailbox|SEND||0|killtest|-|-|-|-|-|-|-|-|-"
  "full disk INBOUND|accept|fullinbound|RECEIVE|^-- Could not write to Inbound directory, not decoded: BIG\\.ZIP|5|run|0|-|-|0|files/nodelist.zip,out/00e60001.flo|1|BIG.ZIP:2<<20|inbound|undeleted empty_inbound"
  "full disk SAVEEMAIL|accept|fullsave|RECEIVE|^-- Could not write to SaveEmail directory|5|run|0|-|-|0|files/nodelist.zip,out/00e60001.flo|1|BIG.ZIP:2<<20|save|undeleted empty_inbound no_copy"
  "malformed inputs|accept|malformed|SEND||0|malformed|-|-|-|-|-|-|-|-|-"
  "kill -9 in decoding|accept|slowretr|RECEIVE||0|getkill|0|-|-|0|-|-|-|-|-"
  "cut after the first DELE|accept|cutdele|RECEIVE|^-- Message 1 fetched before, deleting|0|getfault|0|-|-|0|-|-|-|-|-"
  "SIGTERM during RETR|accept|slowretr|RECEIVE|^-- Message 1 fetched before, deleting|0|getfault|0|-|-|0|-|-|-|-|term"
)

# The peers and inputs of the rows, one program each (scripts/faults/).
peers=$root/scripts/faults
server() { /usr/bin/python3 "$peers/fault_server.py" "$@"; }
make_mail() { /usr/bin/python3 "$peers/make_mail.py" "$@"; }
make_malformed() { /usr/bin/python3 "$peers/make_malformed.py" "$@"; }

# Runs netferry in folder DIR with the command line given, in the
# background; sets run_pid. timeout in the foreground passes a signal on to
# netferry once: in a group of its own it would send it to the group as
# well, and a second SIGTERM that netferry sees apart ends it at once.
start_run() {
  local dir=$1; shift
  (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM W32_HEADLESS=1 W32_PROGRAM_DIR="$dir" \
    W32_SERVICES="$dir/services" W32_POWER_LOG="$dir/power.log" W32_EDITOR=/bin/true W32_TERMINAL=/bin/true \
    W32_PHONEBOOK="$dir/phonebook" W32_REGISTRY_DIR="$dir/registry" W32_DIALUP_LIBRARY="$dir/none.so" \
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    timeout --foreground -k 5 60 "$root/$bin/netferry" "$@" >"$dir/stdout" 2>"$dir/stderr") &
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
    setup_node "$node" "$smtp" "$pop" 0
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

# A get of three mails with attachments, interrupted, then a clean get:
# every attachment must be in the inbound exactly once and whole, no file
# without a leading dot may ever be a partial one, and no mail may be left
# on the server. ACTION: none (the server's fault), term, or kill-PHASE
# (decoding, dele, random). Sets lost, double, ended, clean and round_note.
get_round() {
  local dir=$1 action=$2 i first watcher
  rm -rf "$dir"
  setup_node "$dir" accept "$pop" 0
  for i in 1 2 3; do make_mail "$dir/mails/$i.eml" "A$i.ZIP" $((150000 + i * 1000)) "$dir/A$i.ZIP"; done
  start_run "$dir" /AUTO /SHUTDOWN
  # The program itself, under the time-out wrapper of start_run.
  local program=""
  for _ in $(seq 200); do program=$(ps -o pid= --ppid "$run_pid" 2>/dev/null | head -n 1 | tr -d ' '); [ -n "$program" ] && break; sleep 0.01; done
  # Every visible file in the inbound, whenever looked at, is a whole
  # attachment of the mailbox.
  (
    while kill -0 "$run_pid" 2>/dev/null; do
      for f in "$dir"/inbound/*; do
        [ -f "$f" ] || continue
        name=$(basename "$f")
        cmp -s "$f" "$dir/${name%?}P" 2>/dev/null || cmp -s "$f" "$dir/$name" 2>/dev/null ||
          echo "partial $name" >>"$dir/partial"
      done
      sleep 0.01
    done
  ) &
  watcher=$!
  round_note=""
  case $action in
    term)
      for _ in $(seq 500); do grep -q "slow text of RETR 2" "$dir/srv/commands" 2>/dev/null && break; sleep 0.02; done
      sleep 0.2
      kill -TERM "$run_pid" 2>/dev/null ;;
    kill-decoding)
      # Once an attachment is being written (a work file, or today a
      # visible one), somewhere inside its decoding.
      for _ in $(seq 1000); do [ -n "$(ls -A "$dir/inbound")" ] && break; sleep 0.005; done
      sleep "0.0$((RANDOM % 10))"
      [ -n "$(ls -A "$dir/inbound" | grep '^\.')" ] && round_note=decoding
      kill -9 "$program" 2>/dev/null ;;
    kill-dele)
      for _ in $(seq 1000); do grep -q "^pop3: DELE" "$dir/srv/commands" 2>/dev/null && break; sleep 0.005; done
      grep -q "^pop3: DELE" "$dir/srv/commands" 2>/dev/null && round_note=dele
      kill -9 "$program" 2>/dev/null ;;
    kill-random)
      sleep "$((RANDOM % 2)).$((RANDOM % 10))"
      kill -9 "$program" 2>/dev/null ;;
  esac
  # (A killed run is no news for the shell's job report.)
  { wait "$run_pid"; } 2>/dev/null
  first=$?
  wait "$watcher"
  stop_servers
  # The clean get, against the same mailbox and a server without the fault;
  # the interrupted one's window lines stay beside its own.
  mv "$dir/stdout" "$dir/stdout.interrupted"
  rm -f "$dir/srv/port" "$dir/srv/hold"
  setup_node "$dir" accept mailbox 0
  start_run "$dir" /AUTO /SHUTDOWN
  wait "$run_pid"
  code=$?
  stop_servers
  lost=yes double=yes ended=yes
  [ -s "$dir/partial" ] && lost=NO
  for i in 1 2 3; do cmp -s "$dir/inbound/A$i.ZIP" "$dir/A$i.ZIP" || lost=NO; done
  [ "$(ls -A "$dir/inbound" | tr '\n' ' ')" = "A1.ZIP A2.ZIP A3.ZIP " ] || double=NO
  [ -z "$(ls -A "$dir/mails")" ] || ended=NO
  [ "$code" = "$want" ] && grep -q -- "-- Logfile closed" "$dir/RECEIVE.LOG" 2>/dev/null || ended=NO
  [ -z "$line" ] || tr -d '\r' <"$dir/RECEIVE.LOG" | grep -qE -- "$line" || ended=NO
  clean=$(clean_text "$dir/stdout" "$dir/RECEIVE.LOG")
  detail="$dir/RECEIVE.LOG"
  echo "$first" >"$dir/first-exit"
}

row_getfault() {
  local dir=$1 action=none word
  for word in $checks; do [ "$word" = term ] && action=term; done
  get_round "$dir" "$action"
}

# Kill rounds in turn inside a decoding, right after the first DELE and at
# a random moment; a round that fails keeps its folder.
row_getkill() {
  local dir=$1 rounds=$((kills / 3)) r phases=(decoding dele random) failed_round="" all_lost=yes all_double=yes all_ended=yes all_clean=yes
  local hits_decoding=0 hits_dele=0
  [ "$rounds" -ge 6 ] || rounds=6
  mkdir -p "$dir/notes"
  for ((r = 0; r < rounds; r++)); do
    get_round "$dir/round" "kill-${phases[r % 3]}"
    [ "$round_note" = decoding ] && hits_decoding=$((hits_decoding + 1))
    [ "$round_note" = dele ] && hits_dele=$((hits_dele + 1))
    if [ "$lost$double$ended$clean" != yesyesyesyes ] && [ -z "$failed_round" ]; then
      failed_round=$r
      cp -r "$dir/round" "$dir/notes/failed-round-$r"
      echo "  round $r (kill ${phases[r % 3]}): lost $lost, double $double, ended $ended; inbound: $(ls -A "$dir/round/inbound" | tr '\n' ' ')$(cat "$dir/round/partial" 2>/dev/null | head -n 3 | tr '\n' ' ')" >"$dir/notes/first-failure"
    fi
    [ "$lost" = yes ] || all_lost=NO
    [ "$double" = yes ] || all_double=NO
    [ "$ended" = yes ] || all_ended=NO
    [ "$clean" = yes ] || all_clean=NO
  done
  lost=$all_lost double=$all_double ended=$all_ended clean=$all_clean
  # The rounds must have hit the phases they were meant for.
  if [ "$hits_decoding" = 0 ] || [ "$hits_dele" = 0 ]; then
    ended=NO
    echo "  kills inside a decoding: $hits_decoding, after a DELE: $hits_dele of $rounds rounds" >>"$dir/notes/first-failure"
  fi
  detail="$dir/notes/failed-round-${failed_round:-0}/RECEIVE.LOG"
  code=""
}

# The row's own steps and checks, the words of its checks column; each
# sets lost or ended to NO where it fails. DIR is the row's node.
# The mail could not be kept whole: it must not be deleted from the server.
check_undeleted() {
  if grep -q "^pop3: DELE" "$dir/srv/commands" 2>/dev/null && [ "$(ls -A "$dir/mails")" ]; then lost=NO; fi
}
# No partial attachment is left in the inbound.
check_empty_inbound() { [ -z "$(ls -A "$dir/inbound")" ] || lost=NO; }
# A copy that could not be written whole is not left behind.
check_no_copy() { [ -z "$(ls "$dir/save" | grep -i '^[0-9]*\.TXT$')" ] || lost=NO; }
# The number of the fetched mail is kept even when the get broke off.
check_highest() { [ -s "$dir/save/HIGHEST.DAT" ] || lost=NO; }
# The endless text was given up at its bound, not when the server stopped.
check_copy_bound() {
  [ "$(stat -c %s "$dir/save/00000001.TXT" 2>/dev/null || echo 0)" -gt $((65 << 20)) ] && ended=NO
}
# These files (comma-separated) went and were booked.
check_gone() {
  local f
  for f in ${1//,/ }; do [ -e "$dir/$f" ] && ended=NO; done
}
# No busy file is left in the outbound.
check_nobusy() { ls "$dir/out" | grep -qi '\.bsy$' && ended=NO; }
# Every flow file was booked: none could not be updated.
check_updated() { grep -q -- "-- Could not update flow file" "$dir/SEND.LOG" && ended=NO; }
# Before the run: the file's line twice in its flow file, to be deleted.
twice() { printf '^%s\r\n^%s\r\n' "$dir/files/nodelist.zip" "$dir/files/nodelist.zip" >"$dir/out/00e60001.flo"; }
check_twice() { :; }
# Exactly this many mails went.
check_sent() { [ "$(grep -c -- "-- Message sent!" "$dir/SEND.LOG")" = "$1" ] || ended=NO; }
# The close request comes while the attachment is under way.
stop_in_content() {
  for _ in $(seq 300); do grep -q "content under way" "$dir/srv/commands" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  # The busy file the send holds, to be gone once it has stopped.
  ls "$dir/out" | grep -qi '\.bsy$' && busy=held || busy=none
  kill -TERM "$run_pid" 2>/dev/null
}
# A stopped send leaves no busy file behind.
# The stop is taken as the Exit button; the window says so (the log of
# a mail's content is suspended, so the line reaches only the window).
check_stop() {
  { [ "$busy" = none ] || ls "$dir/out" | grep -qi '\.bsy$'; } && ended=NO
  grep -qx "SendActivity -- Aborted, shutting down..." "$dir/stdout" || ended=NO
}

# One run of the program in DIR, set up and checked by the row's columns.
# Sets skipped where the row cannot run here.
row_run() {
  local dir=$1 word t=$nettimeout
  [ "$t" = - ] && t=$timeout_s
  setup_node "$dir" "$smtp" "$pop" "$((size))" "$t"
  if [ "$second" -gt 0 ]; then
    head -c "$second" /dev/urandom >"$dir/files/swapped.bin"
    printf '%s\r\n' "$dir/files/swapped.bin" >"$dir/out/00e60002.flo"
  fi
  watch=${unchanged//,/ }
  [ "$mail" = - ] || make_mail "$dir/mails/1.eml" "${mail%%:*}" "$((${mail#*:}))"
  if [ "$disk" != - ] && ! small_disk "$dir/$disk"; then
    stop_servers
    skipped="not root"
    return
  fi
  for word in $checks; do [ "$word" = twice ] && twice; done
  before=$(cd "$dir" && sha256sum $watch 2>/dev/null)
  start_run "$dir" /AUTO /SHUTDOWN
  for word in $checks; do [ "$word" = stop ] && stop_in_content; done
  wait "$run_pid"
  code=$?
  stop_servers
  verdicts "$dir" "$log" "$line" "$want" "$code" "$before"
  # An answer already known is acted on at once, not after NETTIMEOUT.
  [ "$within" = - ] || [ $(($(date +%s%N) - start)) -le $((within * 1000000000)) ] || ended=NO
  for word in $checks; do
    [ "$word" = - ] || "check_${word%%=*}" "${word#*=}"
  done
  detail="$dir/$log.LOG"
  for m in "${mounts[@]}"; do ls -la "$m" >"$dir/srv/small-disk.txt"; umount "$m" 2>/dev/null; done
  mounts=()
}

printf '%-24s %-9s %-13s %-10s %-10s %-11s %s\n' "fault" "result" "nothing lost" "no double" "clear end" "clean lines" "seconds"
failed=0
for row in "${ROWS[@]}"; do
  IFS='|' read -r name smtp pop log line want engine size nettimeout within second unchanged mails mail disk checks <<<"$row"
  [[ $name == *"${FAULTS_ONLY:-}"* ]] || continue
  dir="$work/$smtp-$pop"
  detail=""
  code=""
  detail_codes=""
  skipped=""
  start=$(date +%s%N)
  "row_$engine" "$dir"
  if [ -n "$skipped" ]; then
    printf '%-24s %s\n' "$name" "skipped ($skipped)"
    continue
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
