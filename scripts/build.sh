#!/usr/bin/env bash
# Configures and builds one variant: build.sh [--arch arm64|armhf] DIR [extra cmake arguments...]
# With --arch, a cross build for that Debian architecture: scripts/install-deps.sh installs the
# cross compiler and the target's libraries first, and cmake/toolchains names them; the unit tests
# and programs then run under qemu's user-mode emulator (ctest calls it itself).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=()
if [ "${1:-}" = --arch ]; then
  case ${2:-} in
  arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake") ;;
  armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake") ;;
  *) echo "build.sh: --arch takes arm64 or armhf, not '${2:-}'" >&2; exit 2 ;;
  esac
  bash "$root/scripts/install-deps.sh" --arch "$2"
  shift 2
fi
[ "$#" -ge 1 ] || { echo "usage: build.sh [--arch arm64|armhf] DIR [extra cmake arguments...]" >&2; exit 2; }
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel
