#!/bin/sh
# Stands in for the terminal's binary in the end-to-end scenarios when the build is for another
# architecture: WOL_TERMINAL_BIN=tests/e2e/emulated-terminal.sh, with WOL_TARGET_BIN naming the
# target build's program and WOL_QEMU its user-mode emulator (qemu-aarch64-static,
# qemu-arm-static). The scenarios copy this script into a scratch folder; the program keeps its
# state beside its own file, so it is copied beside the script on the first start there, and
# run from that folder with the target's libraries that multiarch installed in /.
set -eu
: "${WOL_TARGET_BIN:?names the target build of wol-terminal}" "${WOL_QEMU:?names the emulator}"
here=$(cd "$(dirname "$0")" && pwd)
program="$here/.wol-terminal-target"
if [ ! -x "$program" ]; then
  cp "$WOL_TARGET_BIN" "$program.part"
  mv "$program.part" "$program"
fi
exec "$WOL_QEMU" -L / "$program" "$@"
