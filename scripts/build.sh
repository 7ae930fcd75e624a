#!/usr/bin/env bash
# Configures and builds one variant: build.sh [--arch arm64|armhf|win64|win32] DIR [extra cmake
# arguments...]
# With --arch, a cross build: scripts/install-deps.sh installs the cross compiler and the target's
# libraries first, and cmake/toolchains names them. arm64 and armhf are Debian architectures,
# whose unit tests and programs run under qemu's user-mode emulator; win64 and win32 are Windows,
# built with mingw-w64 against the libraries scripts/windows-deps.sh built from Debian's sources,
# whose unit tests and programs run under Wine (scripts/wine-run.sh). ctest calls either itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=()
if [ "${1:-}" = --arch ]; then
  case ${2:-} in
  arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake") ;;
  armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake") ;;
  win64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake") ;;
  win32) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake") ;;
  *) echo "build.sh: --arch takes arm64, armhf, win64 or win32, not '${2:-}'" >&2; exit 2 ;;
  esac
  bash "$root/scripts/install-deps.sh" --arch "$2"
  case $2 in
  win64 | win32) toolchain+=(-DWOL_WINDOWS_DEPS="$(bash "$root/scripts/windows-deps.sh" --print-prefix "$2")") ;;
  esac
  shift 2
fi
[ "$#" -ge 1 ] || { echo "usage: build.sh [--arch arm64|armhf|win64|win32] DIR [extra cmake arguments...]" >&2; exit 2; }
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel
