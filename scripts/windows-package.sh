#!/usr/bin/env bash
# Makes what a Windows user downloads from a Windows build: windows-package.sh DIR win64|win32
# writes DIR/wol-terminal-VERSION-windows-x64.zip (x86 for win32) holding wol-terminal.exe, an
# example config.json and a short read-me, all under a folder of the same name, and prints its
# path and listing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$#" -eq 2 ] || { echo "usage: windows-package.sh DIR win64|win32" >&2; exit 2; }
dir=$1
case $2 in
win64) label=x64 triplet=x86_64-w64-mingw32 ;;
win32) label=x86 triplet=i686-w64-mingw32 ;;
*) echo "windows-package.sh: win64 or win32, not '$2'" >&2; exit 2 ;;
esac
version=$(sed -n 's/^WOL_PROGRAM_VERSION:STRING=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || { echo "windows-package.sh: no WOL_PROGRAM_VERSION in $dir/CMakeCache.txt" >&2; exit 1; }
name="wol-terminal-$version-windows-$label"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
# Without its debug information: 8 MB in place of 140. Windows' own tools cannot read mingw's
# debug information anyway; the build folder keeps the full program for addr2line.
"$triplet-strip" -o "$stage/$name/wol-terminal.exe" "$dir/wol-terminal.exe"
# Windows' own tools read the text files as they come: CRLF line ends.
sed 's/$/\r/' "$root/packaging/windows/README.txt" >"$stage/$name/README.txt"
sed 's/$/\r/' "$root/packaging/windows/config.example.json" >"$stage/$name/config.example.json"
zipfile="$(cd "$dir" && pwd)/$name.zip"
rm -f "$zipfile"
(cd "$stage" && zip -q -r -X "$zipfile" "$name")
echo "$zipfile"
unzip -l "$zipfile" | tail -n +4 | head -n -2
