#!/usr/bin/env bash
# Retrieval benchmark (Release build): netferry fetches and decodes a mail
# with one large Base64 attachment from Dovecot on loopback; in the same
# run curl fetches the same message from the same server and munpack
# decodes it. For each size (MiB; default 64 and 512) it prints, side by
# side, the wall seconds of the transfer and the CPU seconds (user and
# system) of netferry and of curl + munpack, the ratios netferry / peer,
# and the peak RSS of both (the peer's: the larger of curl's and
# munpack's), with user CPU apart, and dd_cpu: the CPU of writing the same
# bytes as netferry's two files (saved copy and attachment) with dd and
# putting them on disk, the floor of those files on this machine. Then the
# Base64 decoder against memcpy of the same bytes.
#
# netferry's wall is its get task, from the start of the process to the
# receive side's "-- Done"; the one fixed wait of the run, the automatic
# shutdown's pause of 1 s after it, is left out (the whole run's wall,
# pause included, is shown as run_s). CPU is the whole process's.
# With POPTLS=YES both fetch over TLS from the first byte (Dovecot's pop3s
# listener, a certificate of a private CA made here with openssl).
#   [POPTLS=YES] bash bench/retrieval/run.sh build/release/bin [MIB...]
# Pin it for steadier figures: taskset -c 2,3 bash bench/retrieval/run.sh ...
# NETFERRY_WRAP (e.g. "perf record -g -o /tmp/nf.data") runs netferry under
# a profiler.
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
read -r -a wrap <<< "${NETFERRY_WRAP:-}"

# "WALL CPU USER PEAK_KB" of a command, from GNU time.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null 2>&1
  read -r e u s m < "$work/time"
  /usr/bin/python3 -c "print('%s %.3f %s %s' % ('$e', $u + $s, '$u', '$m'))"
}
# The machine may hand memory that has been free a while back to its host
# (a VM's free-page reporting); the first touch of such a page then costs
# far more than writing it. Whoever ran first would pay for it, so before
# each side's measured run most of the free memory is touched and freed.
warm() { /usr/bin/python3 "$here/../warm_memory.py"; }
tls="${POPTLS:-NO}"
url=pop3
if [ "$tls" = YES ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=Bench CA" > /dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
    -subj "/CN=127.0.0.1" > /dev/null 2>&1
  printf 'subjectAltName = IP:127.0.0.1\n' > "$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/ext" -out "$work/server.pem" > /dev/null 2>&1
  chmod 644 "$work"/*
  export DOVECOT_CERT="$work/server.pem" DOVECOT_KEY="$work/server.key"
  url=pop3s
fi
calc() { /usr/bin/python3 -c "print('%.2f' % ($1))"; }

echo "fixed wait left out of netferry's wall: the automatic shutdown's pause (1 s)"
printf '%5s %8s %8s %8s %6s %8s %8s %6s %7s %9s %7s %9s %9s\n' MiB nf_wall peer_wall run_s ratio nf_cpu peer_cpu ratio nf_user peer_user dd_cpu nf_rss_kb peer_rss_kb
count=0
for mib in "${sizes[@]}"; do
  count=$((count + 1))
  run="$work/$count-$mib"
  mkdir -p "$run"/{node/IN,node/MAIL,unpacked}
  chmod 755 "$run"
  /usr/bin/python3 "$here/make_big_mail.py" "$mib" "$run/big.eml" "$run/BIG.DAT"
  port=$(free_port)
  tls_port=$(free_port)
  export DOVECOT_TLS_PORT=$tls_port
  mkdir -p "$run/pop3/Maildir/new"
  mv "$run/big.eml" "$run/pop3/Maildir/new/1.bench"
  start_dovecot "$run/pop3" "$port" bench bench-pass
  pid=$DOVECOT_PID
  wait_for_port "$port"
  serve_port=$port
  tls_keys=""
  curl_tls=()
  if [ "$tls" = YES ]; then
    wait_for_port "$tls_port"
    serve_port=$tls_port
    tls_keys=$(printf 'POPPORT %s\r\nPOPTLS YES\r\nTLSCAFILE %s\r\n' "$tls_port" "$work/ca.pem")
    curl_tls=(--cacert "$work/ca.pem")
  fi

  # curl + munpack: RETR without DELE, so the message stays for netferry.
  warm
  read -r curl_wall curl_cpu curl_user curl_rss < <(measure curl -s "${curl_tls[@]}" -o "$run/fetched.eml" \
    "$url://bench:bench-pass@127.0.0.1:$serve_port/1")
  read -r munpack_wall munpack_cpu munpack_user munpack_rss < <(measure munpack -q -C "$run/unpacked" "$run/fetched.eml")
  cmp -s "$run/unpacked/BIG.DAT" "$run/BIG.DAT" || { echo "munpack's BIG.DAT differs" >&2; exit 1; }
  rm -f "$run/fetched.eml" "$run/unpacked/BIG.DAT"

  printf 'pop3 %s/tcp\n' "$port" > "$run/services"
  printf 'POPSERVER 127.0.0.1\r\nPOPUSERNAME bench\r\nPOPPASSWORD bench-pass\r\nNETTIMEOUT 30\r\nINBOUND %s\r\nSAVEEMAIL %s\r\n%s\r\n' \
    "$run/node/IN" "$run/node/MAIL" "$tls_keys" > "$run/node/NETFERRY.INI"
  printf '@ALL\r\n' > "$run/node/NETFERRY.FLT"
  warm
  read -r task_s run_s nf_cpu nf_user nf_rss < <(W32_PROGRAM_DIR="$run/node" W32_HEADLESS=1 W32_SERVICES="$run/services" \
    W32_POWER_LOG="$run/power.log" /usr/bin/python3 "$here/timed_run.py" "${wrap[@]}" "$bin/netferry" /GET /SHUTDOWN)
  cmp -s "$run/node/IN/BIG.DAT" "$run/BIG.DAT" || { echo "netferry's BIG.DAT differs" >&2; exit 1; }
  # The floor of the files alone: the same bytes as the saved copy and the
  # attachment written by dd and put on disk.
  bytes=$(( $(stat -c %s "$run/node/MAIL/00000001.TXT") + $(stat -c %s "$run/BIG.DAT") ))
  rm -rf "$run/node/IN/BIG.DAT" "$run/node/MAIL"
  warm
  read -r _ dd_cpu _ _ < <(measure dd if=/dev/zero of="$run/floor" bs=64K count=$(( bytes / 65536 )) conv=fdatasync)
  rm -f "$run/floor"

  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  peer_wall=$(calc "$curl_wall + $munpack_wall")
  peer_cpu=$(calc "$curl_cpu + $munpack_cpu")
  peer_user=$(calc "$curl_user + $munpack_user")
  peer_rss=$((curl_rss > munpack_rss ? curl_rss : munpack_rss))
  printf '%5s %8s %8s %8s %6s %8s %8s %6s %7s %9s %7s %9s %9s\n' "$mib" "$task_s" "$peer_wall" "$run_s" \
    "$(calc "$task_s / $peer_wall")" "$nf_cpu" "$peer_cpu" "$(calc "$nf_cpu / $peer_cpu")" "$nf_user" "$peer_user" \
    "$dd_cpu" "$nf_rss" "$peer_rss"
  rm -rf "$run"
done

# The decoder alone, a line at a time, against copying the same bytes.
if [ -x "$bin/bench_decoding" ]; then
  "$bin/bench_decoding" --benchmark_filter='BM_(DecodeBase64LineTo|Memcpy)' 2>/dev/null |
    awk '/^BM_/ {for (i = 2; i <= NF; i++) if ($i ~ /^bytes_per_second/) print "  " $1, $i}'
fi
