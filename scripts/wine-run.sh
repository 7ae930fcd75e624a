#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh [--prefix DIR] PROGRAM [ARGUMENTS...]
# The Wine prefix is DIR (the Windows toolchain files give each build its own), else $WINEPREFIX.
# A missing prefix is made first, once, while holding a lock beside it, so test programs started
# side by side wait for it; the making takes about ten seconds. Wine's own diagnostics are off.
# The program runs in this process (exec), so its PID and its exit status are Wine's, and SIGINT
# reaches it as the console's Ctrl+C.
set -euo pipefail
if [ "${1:-}" = --prefix ]; then
  [ "$#" -ge 2 ] || { echo "wine-run.sh: --prefix needs a folder" >&2; exit 2; }
  WINEPREFIX=$2
  shift 2
fi
: "${WINEPREFIX:?wine-run.sh: give --prefix DIR or set WINEPREFIX}"
[ "$#" -ge 1 ] || { echo "usage: wine-run.sh [--prefix DIR] PROGRAM [ARGUMENTS...]" >&2; exit 2; }
WINEPREFIX=$(realpath -m "$WINEPREFIX")
export WINEPREFIX WINEDEBUG=-all

# A prefix made without wine32 cannot start 32-bit programs later ("could not load kernel32.dll"),
# so none is made until both halves of Wine are there.
make_prefix() {
  if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
    echo "wine-run.sh: wine32:i386 is not installed (scripts/install-deps.sh --arch win32 installs it); a" \
      "Wine prefix made without it cannot run 32-bit programs, so none is made" >&2
    return 1
  fi
  mkdir -p "$(dirname "$WINEPREFIX")"
  # No Mono or Gecko: the programs need neither, and their installers would ask.
  WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot --init >/dev/null 2>&1
  # Wine's null display driver: a program may then make windows without a display (the terminal's
  # hidden window that hears of log-off and shut-down) instead of Wine failing them.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver --wait
  touch "$WINEPREFIX/.wol-prefix-ready"
}

if [ ! -f "$WINEPREFIX/.wol-prefix-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/.wol-prefix-ready" ] || make_prefix
  exec 9>&-
fi
exec wine "$@"
