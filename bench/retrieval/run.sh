#!/usr/bin/env bash
# Retrieval benchmark (Release build): netferry fetches and decodes a mail
# with one large Base64 attachment from Dovecot on loopback; in the same
# run curl fetches the same message from the same server and munpack
# decodes it. Prints for each size (MiB; default 64 and 512) the seconds of
# netferry's get task (to its "-- Done") and of the whole program run (with
# the automatic shutdown's designed pause of one second), of curl and of
# munpack, the ratio task / (curl + munpack), and netferry's peak RSS.
#   bash bench/retrieval/run.sh build/release/bin [MIB...]
set -euo pipefail
bin=$(cd "$1" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 512)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/dovecot.sh"
work=$(mktemp -d /tmp/netferry-bench-XXXXXX)
chmod 755 "$work"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# "SECONDS PEAK_KB" of a command, from GNU time.
measure() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1; cat "$work/time"; }

printf '%6s %8s %8s %8s %8s %7s %12s\n' MiB task_s run_s curl_s munpack_s ratio peak_rss_kb
for mib in "${sizes[@]}"; do
  run="$work/$mib"
  mkdir -p "$run"/{node/IN,node/MAIL,unpacked}
  chmod 755 "$run"
  /usr/bin/python3 "$here/make_big_mail.py" "$mib" "$run/big.eml" "$run/BIG.DAT"
  port=$(free_port)
  mkdir -p "$run/pop3/Maildir/new"
  mv "$run/big.eml" "$run/pop3/Maildir/new/1.bench"
  start_dovecot "$run/pop3" "$port" bench bench-pass
  pid=$DOVECOT_PID
  wait_for_port "$port"

  # curl + munpack: RETR without DELE, so the message stays for netferry.
  read -r curl_s _ < <(measure curl -s -o "$run/fetched.eml" "pop3://bench:bench-pass@127.0.0.1:$port/1")
  read -r munpack_s _ < <(measure munpack -q -C "$run/unpacked" "$run/fetched.eml")
  cmp -s "$run/unpacked/BIG.DAT" "$run/BIG.DAT" || { echo "munpack's BIG.DAT differs" >&2; exit 1; }
  rm -f "$run/fetched.eml" "$run/unpacked/BIG.DAT"

  printf 'pop3 %s/tcp\n' "$port" > "$run/services"
  printf 'POPSERVER 127.0.0.1\r\nPOPUSERNAME bench\r\nPOPPASSWORD bench-pass\r\nNETTIMEOUT 30\r\nINBOUND %s\r\nSAVEEMAIL %s\r\n' \
    "$run/node/IN" "$run/node/MAIL" > "$run/node/NETFERRY.INI"
  printf '@ALL\r\n' > "$run/node/NETFERRY.FLT"
  read -r task_s run_s rss_kb < <(W32_PROGRAM_DIR="$run/node" W32_HEADLESS=1 W32_SERVICES="$run/services" \
    W32_POWER_LOG="$run/power.log" /usr/bin/python3 "$here/timed_run.py" "$bin/netferry" /GET /SHUTDOWN)
  cmp -s "$run/node/IN/BIG.DAT" "$run/BIG.DAT" || { echo "netferry's BIG.DAT differs" >&2; exit 1; }

  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  ratio=$(/usr/bin/python3 -c "print('%.2f' % ($task_s / ($curl_s + $munpack_s)))")
  printf '%6s %8s %8s %8s %8s %7s %12s\n' "$mib" "$task_s" "$run_s" "$curl_s" "$munpack_s" "$ratio" "$rss_kb"
  rm -rf "$run"
done
