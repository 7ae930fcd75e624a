#!/usr/bin/env bash
# Checks the installed form of the terminal: check-install.sh [BUILD_DIR] (default build, already
# built).
#  1. `cmake --install` into a temporary prefix puts the program and the systemd unit there, and
#     `systemd-analyze verify` accepts the unit;
#  2. `cpack -G DEB` builds the Debian package; its dependencies are printed and its layout checked
#     (program in the prefix, unit in /lib/systemd/system naming that program);
#  3. the unit's start step (ExecStartPre, the update's rollback) runs as systemd runs it and,
#     with no update pending, ends with status 0 and changes nothing; then the program, started the
#     way the installed unit's ExecStart and WorkingDirectory say, enrols against tools/cloudsim
#     (on a free port, named by api_base in the prefix's config.json; account "demo", bind code
#     246810 typed on its console), comes online, and ends with status 0 on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/local-service.sh
build=${1:-build}
[ -x "$build/wol-terminal" ] || { echo "check-install: $build/wol-terminal is missing; build it first" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wol-install-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "check-install: $*" >&2
  exit 1
}

echo "== install into $scratch/prefix"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/wol-terminal.service"
[ -x "$prefix/wol-terminal" ] || fail "the program is not installed as $prefix/wol-terminal"
[ -f "$unit" ] || fail "the unit is not installed as $unit"
systemd-analyze verify "$unit" || fail "systemd-analyze verify refused $unit"
echo "systemd-analyze verify: $unit accepted"

echo "== Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$scratch"/deb/*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\): /\1: /p'
depends=$(dpkg-deb --field "$deb" Depends)
for p in libcurl4 libfmt9 libssh-4 libssl3; do
  [[ ", $depends," == *", $p"[\ ,]* ]] || fail "the package does not depend on $p"
done
[[ "$depends" != *paho* ]] || fail "the package still depends on Paho: $depends"
pkg_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
dpkg-deb --contents "$deb" | grep -q " \./${pkg_prefix#/}/wol-terminal$" || fail "the package lacks $pkg_prefix/wol-terminal"
deb_exec=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/wol-terminal.service | sed -n 's/^ExecStart=//p') ||
  fail "the package lacks /lib/systemd/system/wol-terminal.service"
[[ "$deb_exec" == "$pkg_prefix/wol-terminal "* ]] || fail "the package's unit runs '$deb_exec', not $pkg_prefix/wol-terminal"
echo "package layout: $pkg_prefix/wol-terminal, /lib/systemd/system/wol-terminal.service"

echo "== the installed program enrols as the unit starts it"
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[ "${exec_start[0]}" = "$prefix/wol-terminal" ] || fail "ExecStart runs ${exec_start[0]}, not $prefix/wol-terminal"
[ "$workdir" = "$prefix" ] || fail "WorkingDirectory is $workdir, not $prefix"
start_pre=$(sed -n 's/^ExecStartPre=-//p' "$unit")
[ -n "$start_pre" ] || fail "the unit has no ExecStartPre step (with \"-\") that rolls back an unproven update"
before=$(ls -A "$prefix")
(cd "$workdir" && eval "$start_pre") || fail "the start step ended with status $? without an update pending"
[ "$(ls -A "$prefix")" = "$before" ] || fail "the start step changed $prefix without an update pending"
echo "the start step ran: nothing to roll back"

node tools/cloudsim/cloudsim.mjs --port 0 --settings tools/cloudsim/demo-settings.json \
  >"$scratch/cloudsim.out" 2>"$scratch/cloudsim.err" &
pids+=($!)
wait_for "$scratch/cloudsim.out" '"ca":' "${pids[0]}" 10 ||
  { cat "$scratch/cloudsim.err"; fail "cloudsim did not start"; }
ca=$(announced_ca "$scratch/cloudsim.out")
api_port=$(sed -n 's/.*"api":\([0-9]*\).*/\1/p' "$scratch/cloudsim.out")
printf '{"api_base": "https://127.0.0.1:%s/index.php/v2/"}\n' "$api_port" >"$prefix/config.json"

printf 'demo\n246810\n' >"$scratch/answers"
(cd "$workdir" && exec env SSL_CERT_FILE="$ca" "${exec_start[@]}" <"$scratch/answers" >"$scratch/terminal.log" 2>&1) &
terminal=$!
pids+=("$terminal")
wait_for "$scratch/terminal.log" '连接成功' "$terminal" ||
  { cat "$scratch/terminal.log"; fail "the installed program did not come online"; }
grep -q '"user": "demo"' "$prefix/config.json" ||
  { cat "$scratch/terminal.log"; fail "the installed program saved no binding in $prefix/config.json"; }
kill -TERM "$terminal"
status=0
wait "$terminal" || status=$?
tail -n 2 "$scratch/terminal.log"
[ "$status" -eq 0 ] || { cat "$scratch/terminal.log"; fail "the program ended with status $status after SIGTERM"; }
echo "the installed program enrolled, came online and ended with status 0 on SIGTERM"
