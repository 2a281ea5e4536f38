#!/usr/bin/env bash
# Runs netferry from BIN once, headless, on a ready demo node under
# build/demo: an outbound with a packet and a flow file for one redirected
# system, an SMTP server (aiosmtpd) and a POP3 server (Dovecot) on loopback
# ports of their own. Existing user settings elsewhere are never touched.
set -euo pipefail
bin=$(cd "$1" && pwd)
demo=$(pwd)/build/demo
rm -rf "$demo"
mkdir -p "$demo"/{OUT,NETMAIL,IN,MAIL,FILES,peers}
chmod 755 "$demo" "$demo/peers"

source "$(dirname "$0")/dovecot.sh"
smtp_port=$(free_port)
pop3_port=$(free_port)

# The node: one packet and one file waiting for 2:230/150, which is
# redirected to an e-mail address.
printf 'demo packet\r\n' > "$demo/OUT/00E60096.OUT"
printf 'Nodelist diff for the demo\r\n' > "$demo/FILES/NODEDIFF.A22"
printf '%s\r\n' "$demo/FILES/NODEDIFF.A22" > "$demo/OUT/00E60096.FLO"
cat > "$demo/NETFERRY.INI" <<INI
; Demo node: see README.md for every key.
HOST 127.0.0.1
FROM Demo Gateway
FROMEMAIL gateway@example.org
SUBJECT FidoNet mail from the demo node
OURZONE 2
OUTBOUND $demo/OUT
NETMAIL $demo/NETMAIL
NETTIMEOUT 10
REDIRECT 2:230/150 uplink@example.org Demo Uplink
POPSERVER 127.0.0.1
POPUSERNAME demo
POPPASSWORD demo-pass
INBOUND IN
SAVEEMAIL MAIL
AUTODIAL 1
CONNECTTIME 10
INI
# A simulated dial-up link, dialled before the tasks and hung up after them.
printf '[Demo link]\nSimulate = connected after 1 second\n' > "$demo/phonebook"
printf '@ALL\r\n' > "$demo/NETFERRY.FLT"
printf 'smtp %s/tcp\npop3 %s/tcp\n' "$smtp_port" "$pop3_port" > "$demo/peers/services"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# SMTP: aiosmtpd prints what it receives.
/usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp_port" > "$demo/peers/smtp.out" 2>&1 &
pids+=($!)

# POP3: Dovecot with a private configuration, holding one mail from the
# uplink with a packet attached: the get side saves it in MAIL and decodes
# the packet into IN.
mkdir -p "$demo/peers/Maildir/new"
{
  printf 'From: Demo Uplink <uplink@example.org>\r\nTo: gateway@example.org\r\nSubject: Packet for you\r\n'
  printf 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="=_demo_="\r\n\r\n'
  printf -- '--=_demo_=\r\nContent-Type: text/plain\r\n\r\nA packet from the uplink.\r\n'
  printf -- '--=_demo_=\r\nContent-Type: application/octet-stream; name="0096E600.PKT"\r\n'
  printf 'Content-Transfer-Encoding: base64\r\n\r\n'
  printf 'demo packet from the uplink\r\n' | base64 -w 76 | sed 's/$/\r/'
  printf -- '--=_demo_=--\r\n'
} > "$demo/peers/Maildir/new/1.demo"
start_dovecot "$demo/peers" "$pop3_port" demo demo-pass
pids+=("$DOVECOT_PID")

# Both servers listen within a few seconds; wait for the ports, bounded.
for port in "$smtp_port" "$pop3_port"; do wait_for_port "$port"; done

echo "== netferry /AUTO /SHUTDOWN on the demo node in $demo"
W32_PROGRAM_DIR="$demo" W32_HEADLESS=1 W32_SERVICES="$demo/peers/services" \
  W32_EDITOR=true W32_POWER_LOG="$demo/power.log" W32_PHONEBOOK="$demo/phonebook" \
  "$bin/netferry" /AUTO /SHUTDOWN
echo "== exit code $?; logs: $demo/SEND.LOG and $demo/RECEIVE.LOG"
echo "== received: $(cd "$demo" && ls MAIL/*.TXT IN/* 2>/dev/null | tr '\n' ' ')"
