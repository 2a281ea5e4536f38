#!/usr/bin/env bash
# Gates real mail between two demo nodes under build/demo with the programs
# of BIN: node A's packet and listed file go out through an SMTP server
# (aiosmtpd) on loopback into the mailbox that a POP3 server (Dovecot)
# serves, and node B fetches them and decodes them into its inbound. Ends
# with what went, what arrived and what node A's outbound holds now; the
# last line gives the program's exit codes. Settings elsewhere are never
# touched.
set -euo pipefail
bin=$(cd "$1" && pwd)
demo=$(pwd)/build/demo
rm -rf "$demo"
mkdir -p "$demo"/nodeA/{OUT,FILES,NETMAIL} "$demo"/nodeB/{IN,MAIL} "$demo/peers"
chmod 755 "$demo" "$demo/peers"

source "$(dirname "$0")/dovecot.sh"
smtp_port=$(free_port)
pop3_port=$(free_port)
printf 'smtp %s/tcp\npop3 %s/tcp\n' "$smtp_port" "$pop3_port" > "$demo/peers/services"

# Node A, 2:230/1: a mail packet and a nodelist diff named by a flow file,
# both waiting for 2:230/150, whose mail goes to node B's mailbox. The link
# is a simulated dial-up entry, dialled before the send and hung up after it.
a=$demo/nodeA
head -c 3000 /dev/urandom > "$a/OUT/00E60096.OUT"
head -c 20000 /dev/urandom > "$a/FILES/NODEDIFF.A22"
printf '%s\r\n' "$a/FILES/NODEDIFF.A22" > "$a/OUT/00E60096.FLO"
cat > "$a/NETFERRY.INI" <<INI
; Demo node A: the send side. docs/SETTINGS.md explains every key.
HOST 127.0.0.1
FROM Demo Node A
FROMEMAIL node-a@example.org
SUBJECT FidoNet file \$FILENAME\$ (\$FILESIZE\$ bytes)
OURZONE 2
OUTBOUND $a/OUT
NETMAIL $a/NETMAIL
NETTIMEOUT 10
AUTODIAL 1
CONNECTTIME 10
REDIRECT 2:230/150 node-b@example.org Demo Node B
INI
printf 'This mail carries $FILENAME$ ($FILESIZE$ bytes) for your node.\r\n' > "$a/HEADER.TXT"
printf '[Demo link]\nSimulate = connected after 1 second\n' > "$a/phonebook"

# Node B, 2:230/150: the receive side, taking the gateway's own mails.
b=$demo/nodeB
cat > "$b/NETFERRY.INI" <<INI
; Demo node B: the receive side.
POPSERVER 127.0.0.1
POPUSERNAME nodeb
POPPASSWORD demo-pass
INBOUND IN
SAVEEMAIL MAIL
EMAILARRIVED ARRIVED.FLG
NETTIMEOUT 10
INI
printf 'XMAILER NETFERRY MAILER\r\n' > "$b/NETFERRY.FLT"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# POP3 first: it makes the mailbox (owned by nobody when run as root).
start_dovecot "$demo/peers" "$pop3_port" nodeb demo-pass
pids+=("$DOVECOT_PID")

# SMTP: every accepted mail goes byte for byte into that mailbox, owned as
# the mailbox is, so that Dovecot can serve it.
cat > "$demo/peers/smtp.py" <<'PY'
import os, signal, sys, time
from aiosmtpd.controller import Controller
maildir, port = sys.argv[1], int(sys.argv[2])
owner = os.stat(maildir)
class Store:
    async def handle_DATA(self, server, session, envelope):
        name = '%d.%d.demo' % (time.time_ns(), os.getpid())
        tmp = os.path.join(maildir, 'tmp', name)
        with open(tmp, 'wb') as f:
            f.write(envelope.original_content)
        os.chmod(tmp, 0o644)
        os.chown(tmp, owner.st_uid, owner.st_gid)
        os.rename(tmp, os.path.join(maildir, 'new', name))
        return '250 OK stored'
controller = Controller(Store(), hostname='127.0.0.1', port=port)
controller.start()
signal.pause()
PY
/usr/bin/python3 "$demo/peers/smtp.py" "$demo/peers/Maildir" "$smtp_port" \
  > "$demo/peers/smtp.log" 2>&1 &
pids+=($!)
for port in "$smtp_port" "$pop3_port"; do wait_for_port "$port"; done

run_node() {  # NODE ARGUMENTS...: one headless run, its exit code in $code
  local node=$1; shift
  code=0
  W32_PROGRAM_DIR="$node" W32_HEADLESS=1 W32_SERVICES="$demo/peers/services" \
    W32_EDITOR=true W32_POWER_LOG="$demo/power.log" W32_PHONEBOOK="$node/phonebook" \
    "$bin/netferry" "$@" || code=$?
}
sizes() { (cd "$1" && for f in *; do [ -f "$f" ] && printf '  %-16s %8d bytes\n' "$f" "$(stat -c %s "$f")"; done) }

echo "== node A: what waits for 2:230/150"
sizes "$a/OUT"
sizes "$a/FILES"
declare -A sent=([packet]=$(sha256sum < "$a/OUT/00E60096.OUT") [NODEDIFF.A22]=$(sha256sum < "$a/FILES/NODEDIFF.A22"))

echo "== node A: netferry /SEND /SHUTDOWN"
run_node "$a" /SEND /SHUTDOWN
send_code=$code
echo "== node B: netferry /GET /SHUTDOWN"
run_node "$b" /GET /SHUTDOWN
get_code=$code

echo "== summary"
left=$(ls "$a/OUT" | tr '\n' ' ')
echo "node A's outbound now holds: ${left:-nothing} (the packet is deleted and the flow file removed once sent)"
echo "node B's inbound received:"
sizes "$b/IN"
for f in "$b"/IN/*; do
  [ -f "$f" ] || continue
  sum=$(sha256sum < "$f")
  if [ "$sum" = "${sent[NODEDIFF.A22]}" ]; then echo "  $(basename "$f"): the same bytes as node A's NODEDIFF.A22"
  elif [ "$sum" = "${sent[packet]}" ]; then echo "  $(basename "$f"): the same bytes as node A's packet 00E60096.OUT"
  else echo "  $(basename "$f"): DIFFERS from what node A sent"; fi
done
echo "saved mails: $(cd "$b/MAIL" && ls | tr '\n' ' ')"
[ -e "$b/ARRIVED.FLG" ] && echo "the flag file ARRIVED.FLG tells node B's mailer that mail arrived"
echo "logs: $a/SEND.LOG, $b/RECEIVE.LOG"
echo "== exit codes: node A's send run $send_code, node B's get run $get_code"
[ "$send_code" -eq 0 ] && [ "$get_code" -eq 0 ]
