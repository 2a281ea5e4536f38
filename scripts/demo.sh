#!/usr/bin/env bash
# Fresh machine to a demo run: install, build the programs, run netferry's
# main job headless on a ready demo node (made under build/demo when no
# configuration of the user's exists yet).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNETFERRY_TESTS=OFF
cmake --build build/release -j "$(nproc)"
bash scripts/demo-run.sh build/release/bin
