#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine (as root): installs what is missing, configures and
# builds the stand-in host application with its helper, and runs `velto-host demo`, which shows
# the whole bridge working with a real headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "demo: configuring and building velto-host and VeltoBridge"
cmake --preset release >/dev/null
cmake --build --preset release --target velto-host VeltoBridge -j "$(nproc)"

exec build/release/bin/velto-host demo
