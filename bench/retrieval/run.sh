#!/usr/bin/env bash
# Retrieval benchmark (Release build): netferry fetches and decodes a mail
# with one large Base64 attachment from Dovecot on loopback; in the same
# run curl fetches the same message from the same server and munpack
# decodes it. Prints for each size (MiB; default 64 and 512) the seconds of
# netferry's get task (to its "-- Done") and of the whole program run (with
# the automatic shutdown's designed pause of one second), of curl and of
# munpack, the ratio task / (curl + munpack), and netferry's peak RSS.
# With POPTLS=YES both fetch over TLS from the first byte (Dovecot's pop3s
# listener, a certificate of a private CA made here with openssl), and the
# CPU seconds of netferry's whole run and of curl + munpack are shown too.
#   [POPTLS=YES] bash bench/retrieval/run.sh build/release/bin [MIB...]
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

# "SECONDS PEAK_KB CPU_SECONDS" of a command, from GNU time.
measure() { /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" > /dev/null 2>&1
  read -r e m u s < "$work/time"; echo "$e $m $(/usr/bin/python3 -c "print('%.2f' % ($u + $s))")"; }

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

printf '%6s %8s %8s %8s %8s %7s %12s %7s %9s %9s\n' MiB task_s run_s curl_s munpack_s ratio peak_rss_kb nf_cpu ref_cpu cpu_ratio
for mib in "${sizes[@]}"; do
  run="$work/$mib"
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
  read -r curl_s _ curl_cpu < <(measure curl -s "${curl_tls[@]}" -o "$run/fetched.eml" \
    "$url://bench:bench-pass@127.0.0.1:$serve_port/1")
  read -r munpack_s _ munpack_cpu < <(measure munpack -q -C "$run/unpacked" "$run/fetched.eml")
  cmp -s "$run/unpacked/BIG.DAT" "$run/BIG.DAT" || { echo "munpack's BIG.DAT differs" >&2; exit 1; }
  rm -f "$run/fetched.eml" "$run/unpacked/BIG.DAT"

  printf 'pop3 %s/tcp\n' "$port" > "$run/services"
  printf 'POPSERVER 127.0.0.1\r\nPOPUSERNAME bench\r\nPOPPASSWORD bench-pass\r\nNETTIMEOUT 30\r\nINBOUND %s\r\nSAVEEMAIL %s\r\n%s\r\n' \
    "$run/node/IN" "$run/node/MAIL" "$tls_keys" > "$run/node/NETFERRY.INI"
  printf '@ALL\r\n' > "$run/node/NETFERRY.FLT"
  read -r task_s run_s rss_kb nf_cpu < <(W32_PROGRAM_DIR="$run/node" W32_HEADLESS=1 W32_SERVICES="$run/services" \
    W32_POWER_LOG="$run/power.log" /usr/bin/python3 "$here/timed_run.py" "$bin/netferry" /GET /SHUTDOWN)
  cmp -s "$run/node/IN/BIG.DAT" "$run/BIG.DAT" || { echo "netferry's BIG.DAT differs" >&2; exit 1; }

  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  ratio=$(/usr/bin/python3 -c "print('%.2f' % ($task_s / ($curl_s + $munpack_s)))")
  ref_cpu=$(/usr/bin/python3 -c "print('%.2f' % ($curl_cpu + $munpack_cpu))")
  cpu_ratio=$(/usr/bin/python3 -c "print('%.2f' % ($nf_cpu / ($curl_cpu + $munpack_cpu)))")
  printf '%6s %8s %8s %8s %8s %7s %12s %7s %9s %9s\n' "$mib" "$task_s" "$run_s" "$curl_s" "$munpack_s" "$ratio" \
    "$rss_kb" "$nf_cpu" "$ref_cpu" "$cpu_ratio"
  rm -rf "$run"
done
