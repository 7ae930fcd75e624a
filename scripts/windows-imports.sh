#!/usr/bin/env bash
# Prints the DLLs each Windows program imports and fails when one is not Windows' own:
# windows-imports.sh PROGRAM.exe...
# The Windows builds link everything else in (-static), so a libstdc++, libgcc, libwinpthread,
# OpenSSL, curl or libssh DLL here means a library was linked as a DLL and the program would not
# start on a PC without it.
set -euo pipefail
[ "$#" -ge 1 ] || { echo "usage: windows-imports.sh PROGRAM.exe..." >&2; exit 2; }

# Windows' own DLLs: those the programs import, and the few others a console program of this kind
# may come to need; api-ms-win-* are the system's API sets.
is_system_dll() {
  case ${1,,} in
  kernel32.dll | ntdll.dll | advapi32.dll | user32.dll | shell32.dll | gdi32.dll | ws2_32.dll | \
    mswsock.dll | iphlpapi.dll | crypt32.dll | bcrypt.dll | secur32.dll | userenv.dll | psapi.dll | \
    dbghelp.dll | ole32.dll | oleaut32.dll | shlwapi.dll | version.dll | winmm.dll | msvcrt.dll | \
    api-ms-win-*) return 0 ;;
  *) return 1 ;;
  esac
}

status=0
for program in "$@"; do
  # mingw-w64's x86_64 objdump reads the i386 programs too.
  dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || { echo "windows-imports: $program: no DLL imports found (not a Windows program?)" >&2; status=1; continue; }
  echo "$program imports:"
  while read -r dll; do
    if is_system_dll "$dll"; then
      echo "  $dll"
    else
      echo "  $dll   <- not a Windows DLL"
      status=1
    fi
  done <<<"$dlls"
done
[ "$status" -eq 0 ] || echo "windows-imports: a program needs a DLL Windows does not have" >&2
exit "$status"
