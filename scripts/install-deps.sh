#!/usr/bin/env bash
# Installs what the build, the tests and the test peers need (Debian 12).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Keep the installs from starting system mail servers on the standard ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
  clang-14 libfuzzer-14-dev libclang-rt-14-dev \
  qt6-base-dev fonts-comic-neue xvfb xauth iproute2 \
  dovecot-core dovecot-pop3d python3-aiosmtpd postfix crashmail binkd mpack curl \
  >/dev/null
