#!/usr/bin/env bash
# Configures and builds one variant: build.sh DIR [extra cmake arguments...]
set -euo pipefail
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" --parallel
