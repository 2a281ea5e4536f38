# Sourced by the demo and the benchmarks: Dovecot's POP3 server with a
# private configuration, on a loopback port of its own.
#
# start_dovecot DIR PORT USER PASSWORD serves DIR/Maildir (made when
# missing) for one user, in the foreground of a background job whose pid
# ends up in DOVECOT_PID. As root the mailbox belongs to nobody:nogroup,
# since Dovecot serves no mail as root. With DOVECOT_CERT and DOVECOT_KEY
# (PEM files) and DOVECOT_TLS_PORT set, it requires TLS: STLS on PORT and
# TLS from the first byte on DOVECOT_TLS_PORT.
start_dovecot() {
  local dir=$1 port=$2 user=$3 password=$4 uid gid login chroot="" ssl="ssl = no" pop3s="port = 0"
  if [ -n "${DOVECOT_CERT:-}" ]; then
    ssl="ssl = required
ssl_cert = <$DOVECOT_CERT
ssl_key = <$DOVECOT_KEY"
    pop3s="address = 127.0.0.1
    port = $DOVECOT_TLS_PORT
    ssl = yes"
  fi
  mkdir -p "$dir"/{Maildir/{new,cur,tmp},run,state}
  chmod 755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$dir/Maildir"
    uid=65534 gid=65534 login="default_login_user = dovenull"
  else
    uid=$(id -u) gid=$(id -g)
    login="default_internal_user = $(id -un)
default_login_user = $(id -un)
first_valid_uid = $uid
service anvil {
  chroot =
}"
    chroot="chroot ="
  fi
  printf '%s:{PLAIN}%s\n' "$user" "$password" > "$dir/passwd"
  cat > "$dir/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
$ssl
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
mail_location = maildir:$dir/Maildir
$login
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=$uid gid=$gid home=$dir/Maildir
}
service pop3-login {
  $chroot
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    $pop3s
  }
}
CONF
  /usr/sbin/dovecot -F -c "$dir/dovecot.conf" &
  DOVECOT_PID=$!
}

source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"
