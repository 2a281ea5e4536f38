#!/usr/bin/env bash
# Installs what the build, the tests and the test peers need (Debian 12).
# The mail servers and binkd are only test peers: the tests start private
# instances of them on loopback, so the system services that their
# packages bring are kept from starting, and disabled and stopped after
# the install. Running it again changes nothing.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'; }

# The services this script brought onto the machine, so that a later run
# keeps them quiet too; services of packages that were there before it are
# the machine's own and left as they are.
STATE=/var/lib/netferry-test-deps/services
declare -A service_of=([dovecot-core]=dovecot [postfix]=postfix [binkd]=binkd)

# Postfix only where no other mail transport agent is installed: apt would
# replace that one with Postfix.
other_mta=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" && $2 != "postfix" && /mail-transport-agent/ { print $2; exit }')
mta=(postfix)
if [ -n "$other_mta" ]; then
  mta=()
  echo "install-deps: Postfix left out, $other_mta is this machine's mail transport agent; the tests that need Postfix skip"
fi

new_services=()
for package in "${!service_of[@]}"; do
  if [ "$package" = postfix ] && [ ${#mta[@]} -eq 0 ]; then continue; fi
  installed "$package" || new_services+=("${service_of[$package]}")
done

# Keep the installs from starting system mail servers on the standard ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
if [ ${#mta[@]} -gt 0 ] && ! installed postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config ccache \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
  clang-14 lld-14 libfuzzer-14-dev libclang-rt-14-dev \
  qt6-base-dev fonts-comic-neue xvfb xauth iproute2 \
  libcurl4-openssl-dev nlohmann-json3-dev \
  dovecot-core dovecot-pop3d python3-aiosmtpd "${mta[@]}" crashmail binkd mpack curl libnss-wrapper \
  >/dev/null

if [ ${#new_services[@]} -gt 0 ]; then
  $SUDO mkdir -p "$(dirname "$STATE")"
  { [ -e "$STATE" ] && cat "$STATE"; printf '%s\n' "${new_services[@]}"; } | sort -u | $SUDO tee "$STATE.new" >/dev/null
  $SUDO mv "$STATE.new" "$STATE"
fi

# Stopped now and not started at the next boot: the systemd units (also
# while systemd is not running, for a later boot with it) and the rc links
# of the init scripts. Each step only when it would change something.
quiet_service() {
  local service=$1 unit units
  case $service in
    dovecot) units="dovecot.service dovecot.socket" ;;
    *) units="$service.service" ;;
  esac
  if [ -d /run/systemd/system ]; then
    for unit in $units; do
      if systemctl is-active --quiet "$unit"; then $SUDO systemctl stop "$unit"; fi
    done
  elif [ -x "/etc/init.d/$service" ] && $SUDO "/etc/init.d/$service" status >/dev/null 2>&1; then
    $SUDO "/etc/init.d/$service" stop >/dev/null
  fi
  if command -v systemctl >/dev/null; then
    for unit in $units; do
      if [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ]; then
        $SUDO systemctl disable --quiet "$unit" 2>/dev/null || echo "install-deps: could not disable $unit" >&2
      fi
    done
  fi
  if compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$service" >/dev/null; then
    $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || echo "install-deps: could not disable the rc links of $service" >&2
  fi
}
if [ -e "$STATE" ]; then
  while read -r service; do
    [ -n "$service" ] && quiet_service "$service"
  done <"$STATE"
fi
