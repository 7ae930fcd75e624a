#!/bin/sh
# Stands in for the terminal's binary in the end-to-end scenarios when the build is for Windows:
# WOL_TERMINAL_BIN=tests/e2e/wine-terminal.sh, with WOL_TARGET_BIN naming the .exe and
# WINEPREFIX a Wine prefix made beforehand (its first start takes seconds). The scenarios copy
# this script into a scratch folder; the program keeps its state beside its own file, so it is
# copied beside the script as wol-terminal.exe on the first start there. `exec` keeps the PID
# the scenarios signal, provided the loader is the program's own: Wine runs a program in the
# process it was started as only when the loader's width matches (Debian's `wine` is the 32-bit
# one, which hands a 64-bit program to a process of its own through start.exe), and it turns
# SIGINT into the console's Ctrl+C.
set -eu
: "${WOL_TARGET_BIN:?names the Windows build of wol-terminal}" "${WINEPREFIX:?names the Wine prefix}"
here=$(cd "$(dirname "$0")" && pwd)
program="$here/wol-terminal.exe"
if [ ! -f "$program" ]; then
  cp "$WOL_TARGET_BIN" "$program.part"
  mv "$program.part" "$program"
fi
export WINEDEBUG=-all
case $(file -b "$program") in
*x86-64*) exec /usr/lib/wine/wine64 "$program" "$@" ;;
*) exec /usr/lib/wine/wine "$program" "$@" ;;
esac
