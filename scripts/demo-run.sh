#!/usr/bin/env bash
# Runs netferry from BIN on the demo node under build/demo.
set -euo pipefail
bin=$(cd "$1" && pwd)
demo=$(pwd)/build/demo
mkdir -p "$demo"
export W32_PROGRAM_DIR="$demo" W32_HEADLESS=1
"$bin/netferry"
echo "netferry ran in $demo"
