#!/usr/bin/env bash
# Builds the terminal and starts it in a scratch directory. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DWOL_TESTS=OFF
scratch=$(mktemp -d)
cp build/wol-terminal "$scratch/"
echo "== starting wol-terminal in $scratch (Ctrl+C ends it)"
cd "$scratch"
exec ./wol-terminal
