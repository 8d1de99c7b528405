#!/usr/bin/env bash
# The demo: installs what it needs, builds, and shows the program's settled configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vantoria-setup
sandbox=$(mktemp -d /tmp/vantoria-demo-XXXXXX)
echo "Sandbox: $sandbox"
VANTORIA_SETUP_SANDBOX="$sandbox" ./build/bin/vantoria-setup --print-config
