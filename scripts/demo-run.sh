#!/usr/bin/env bash
# Runs netferry from BIN once, headless, on a ready demo node under
# build/demo: an outbound with a packet and a flow file for one redirected
# system, an SMTP server (aiosmtpd) and a POP3 server (Dovecot) on loopback
# ports of their own. Existing user settings elsewhere are never touched.
set -euo pipefail
bin=$(cd "$1" && pwd)
demo=$(pwd)/build/demo
rm -rf "$demo"
mkdir -p "$demo"/{OUT,NETMAIL,IN,MAIL,FILES,peers/Maildir/{new,cur,tmp},peers/run,peers/state}
chmod 755 "$demo" "$demo/peers"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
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
INI
printf '@ALL\r\n' > "$demo/NETFERRY.FLT"
printf 'smtp %s/tcp\npop3 %s/tcp\n' "$smtp_port" "$pop3_port" > "$demo/peers/services"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# SMTP: aiosmtpd prints what it receives.
/usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp_port" > "$demo/peers/smtp.out" 2>&1 &
pids+=($!)

# POP3: Dovecot with a private configuration.
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$demo/peers/Maildir"
  uid=65534 gid=65534 login="default_login_user = dovenull"
else
  uid=$(id -u) gid=$(id -g) user=$(id -un)
  login="default_internal_user = $user
default_login_user = $user
first_valid_uid = $uid
service anvil {
  chroot =
}"
fi
printf 'demo:{PLAIN}demo-pass\n' > "$demo/peers/passwd"
cat > "$demo/peers/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
base_dir = $demo/peers/run
state_dir = $demo/peers/state
log_path = $demo/peers/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:$demo/peers/Maildir
$login
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $demo/peers/passwd
}
userdb {
  driver = static
  args = uid=$uid gid=$gid home=$demo/peers/Maildir
}
service pop3-login {
  $( [ "$(id -u)" -eq 0 ] || echo "chroot =" )
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop3_port
  }
  inet_listener pop3s {
    port = 0
  }
}
CONF
/usr/sbin/dovecot -F -c "$demo/peers/dovecot.conf" &
pids+=($!)

# Both servers listen within a few seconds; wait for the ports, bounded.
for port in "$smtp_port" "$pop3_port"; do
  /usr/bin/python3 - "$port" <<'PY'
import socket, sys, time
end = time.time() + 20
while time.time() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close(); sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit("server on port %s did not start" % sys.argv[1])
PY
done

echo "== netferry /AUTO /SHUTDOWN on the demo node in $demo"
W32_PROGRAM_DIR="$demo" W32_HEADLESS=1 W32_SERVICES="$demo/peers/services" \
  W32_EDITOR=true W32_POWER_LOG="$demo/power.log" \
  "$bin/netferry" /AUTO /SHUTDOWN
echo "== exit code $?; logs: $demo/SEND.LOG and $demo/RECEIVE.LOG"
# The packet and the file went as two mails; the outbound is empty now.
echo "== the SMTP server received $(grep -c 'MESSAGE FOLLOWS' "$demo/peers/smtp.out" || true) mail(s);" \
  "left in the outbound: $(ls "$demo/OUT" | wc -l) file(s)"
