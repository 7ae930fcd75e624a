#!/usr/bin/env bash
# Every test: unit tests under g++ and both sanitizer builds, the clang thread-safety build, the
# end-to-end scenarios against the real binary, the installed form (install, unit, Debian
# package), the arm64 and armhf cross builds (unit tests and a smoke of the scenarios under
# qemu, their Debian packages), the win64 and win32 builds (their imports, unit tests and a smoke
# under Wine, their zips), and the fuzzers. Every stage runs even when an earlier one
# fails; the last line sums them up, and the exit status is non-zero when any failed. A final
# check fails on wol-* temporary folders or processes the run left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The run's temporary folders go in one of its own and every process of the run carries a mark,
# so the final check finds what this run left behind, not what other runs on the machine have
# (they make /tmp/wol-* folders and processes of their own).
run_tmp=$(mktemp -d /tmp/wol-test-run-XXXXXX)
trap 'rm -rf "$run_tmp"' EXIT
chmod 0711 "$run_tmp" # the SSH scenarios' login account passes through it to its home
export TMPDIR=$run_tmp
WOL_TEST_RUN="$$-$(date +%s)"
export WOL_TEST_RUN
started=$SECONDS

passed=()
failed=()
# stage NAME COMMAND...: runs the command in a subshell of its own with errexit on (it stops at the
# command that fails) and records the outcome.
stage() {
  local name=$1 rc at=$SECONDS
  shift
  echo "== $name"
  set +e
  (
    set -e
    "$@"
  )
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    passed+=("$name")
    echo "== $name: passed ($((SECONDS - at)) s)"
  else
    failed+=("$name")
    echo "== $name: FAILED with status $rc ($((SECONDS - at)) s)"
  fi
  return 0
}

built=()
# Runs `command...` only when the build in `dir` succeeded in this run.
after_build() {
  local dir=$1
  shift
  [[ " ${built[*]} " == *" $dir "* ]] || { echo "not run: the build in $dir failed"; return 1; }
  "$@"
}
build_stage() {
  local dir=$1
  stage "build ($dir)" bash scripts/build.sh "$@"
  [[ " ${failed[*]} " == *" build ($dir) "* ]] || built+=("$dir")
}

# The C++ as clang-format writes it (.clang-format) and the JavaScript as Prettier does
# (.prettierrc.json; the version pinned in tools/format, installed by scripts/install-deps.sh).
# Both are checked, whichever fails.
formatting() {
  local failed=0
  git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror || failed=1
  git ls-files -z '*.mjs' '*.js' | xargs -0 tools/format/node_modules/.bin/prettier --check --log-level=warn || failed=1
  return "$failed"
}

unit_tests() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" >"$dir/ctest.log" 2>&1 || { cat "$dir/ctest.log"; return 1; }
  tail -n 3 "$dir/ctest.log"
}

# The end-to-end scenarios run the real binary against tools/cloudsim, each simulator on a free
# port. They mostly wait (lock, time-outs, the once-a-minute watch), so files run side by side
# even on a small machine.
# e2e DIR [FILES...]: the scenarios (all when no files are named) against DIR/wol-terminal (and
# DIR/wol-terminal-mqtt-tcp, the build that the scenario against mosquitto runs), the output in
# DIR/e2e.log and printed whole only when one fails. Node.js 18 has no --test-concurrency (it
# runs files side by side on its own); the files are named rather than their folder, which every
# version of the test runner reads alike.
e2e() {
  local dir=$1 concurrency=()
  shift
  [ "$#" -gt 0 ] || set -- tests/e2e/*.test.mjs
  node --test-concurrency=8 -e '' 2>/dev/null && concurrency=(--test-concurrency=8)
  WOL_TERMINAL_BIN="$PWD/$dir/wol-terminal" WOL_INTEROP_BIN="$PWD/$dir/wol-terminal-mqtt-tcp" node --test "${concurrency[@]}" "$@" >"$dir/e2e.log" 2>&1 || { cat "$dir/e2e.log"; return 1; }
  grep -E '^# (pass|fail)' "$dir/e2e.log"
}

# The builds for the ARM boards the terminal runs on, made with Debian's cross compilers
# (scripts/build.sh --arch) and run here under qemu's user-mode emulator.
cross_build_stage() {
  local arch=$1 dir=$2
  stage "build ($dir)" bash scripts/build.sh --arch "$arch" "$dir"
  [[ " ${failed[*]} " == *" build ($dir) "* ]] || built+=("$dir")
}

# The end-to-end scenarios that make up the smoke of an emulated build: enrolment against
# cloudsim, online, a wake's 11 packets per interface at a listener, a task command that runs at
# its moment, a console session through the throw-away sshd, and SIGINT / SIGTERM ending with
# status 0 (twenty times). tests/e2e/emulated-terminal.sh stands in for the binary.
cross_smoke_tests='^(first run: asks for the account|a signed wake command broadcasts 11 packets|a once task synced by command runs at its moment|a session on the private key relays output|twenty stops of a running terminal)'
cross_smoke() {
  local dir=$1 qemu=$2 concurrency=()
  node --test-concurrency=8 -e '' 2>/dev/null && concurrency=(--test-concurrency=8)
  WOL_TERMINAL_BIN="$PWD/tests/e2e/emulated-terminal.sh" WOL_TARGET_BIN="$PWD/$dir/wol-terminal" WOL_QEMU="$qemu" \
    node --test "${concurrency[@]}" --test-name-pattern="$cross_smoke_tests" tests/e2e/enrol.test.mjs tests/e2e/wake.test.mjs \
    tests/e2e/schedule.test.mjs tests/e2e/ssh.test.mjs tests/e2e/stop.test.mjs >"$dir/smoke.log" 2>&1 || { cat "$dir/smoke.log"; return 1; }
  grep -E '^# (pass|fail)' "$dir/smoke.log"
  # Each of the five scenarios ran (a renamed one would otherwise drop out unnoticed).
  grep -q '^# pass 5$' "$dir/smoke.log" || { echo "the smoke ran other than the five scenarios"; return 1; }
}

# cross_package DIR ARCH ELF: the Debian package of the build, its dependencies computed by
# dpkg-shlibdeps from the target's libraries.
cross_package() {
  local dir=$1 arch=$2 elf=$3 deb
  rm -rf "$dir/deb"
  cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/deb" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; return 1; }
  deb=$(ls "$dir"/deb/wol-terminal_*_"$arch".deb) || { echo "no wol-terminal_VERSION_$arch.deb in $dir/deb"; return 1; }
  echo "$deb"
  dpkg-deb -I "$deb" | grep -E '^ (Architecture|Depends|Recommends):'
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || { echo "the package's Architecture is not $arch"; return 1; }
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./opt/wol-terminal/wol-terminal | file - | grep -q "$elf" ||
    { echo "the packaged program is not built for $arch"; return 1; }
}

cross_checks() {
  local arch=$1 dir=$2 qemu=$3 elf=$4
  unit_tests "$dir"
  grep -E 'tests passed' "$dir/ctest.log" # above the skipped ones that tail shows
  cross_smoke "$dir" "$qemu"
  cross_package "$dir" "$arch" "$elf"
}

# The Windows builds (win64, win32), cross-built with mingw-w64 against OpenSSL, libssh and
# libcurl made from Debian's own source packages, and run here under Wine: the DLLs each program
# imports (Windows' own only), the unit tests, a smoke of the scenarios with
# tests/e2e/wine-terminal.sh standing in for the binary (enrolment, a wake, a task command at its
# moment, a console session, Ctrl+C with the offline status, an update that proves itself and one
# that crashes and is rolled back), and the zip a Windows user downloads. Each build has a Wine
# prefix of its own (DIR/wine-prefix, made by the first unit test), whose server and services are
# ended after the checks.
windows_smoke_tests='^(first run: asks for the account|a signed wake command broadcasts 11 packets|a once task synced by command runs at its moment|a session on the private key relays output|SIGINT publishes the offline status|an upgrade to an MZ package|a package that crashes at start)'
windows_smoke() {
  local dir=$1 concurrency=()
  node --test-concurrency=8 -e '' 2>/dev/null && concurrency=(--test-concurrency=8)
  WOL_TARGET_OS=windows WOL_TERMINAL_BIN="$PWD/tests/e2e/wine-terminal.sh" WOL_TARGET_BIN="$PWD/$dir/wol-terminal.exe" \
    node --test "${concurrency[@]}" --test-name-pattern="$windows_smoke_tests" tests/e2e/enrol.test.mjs \
    tests/e2e/wake.test.mjs tests/e2e/schedule.test.mjs tests/e2e/ssh.test.mjs tests/e2e/presence.test.mjs \
    tests/e2e/wine/update.test.mjs >"$dir/smoke.log" 2>&1 || { cat "$dir/smoke.log"; return 1; }
  grep -E '^# (pass|fail)' "$dir/smoke.log"
  grep -q '^# pass 7$' "$dir/smoke.log" || { echo "the smoke ran other than the seven scenarios"; return 1; }
}

# windows_checks ARCH DIR: runs in a stage's subshell, so the prefix's environment stays there.
windows_checks() {
  local arch=$1 dir=$2 failed=0
  export WINEPREFIX="$PWD/$dir/wine-prefix"
  bash scripts/windows-imports.sh "$dir/wol-terminal.exe" || failed=1
  if unit_tests "$dir"; then grep -E 'tests passed' "$dir/ctest.log"; else failed=1; fi
  windows_smoke "$dir" || failed=1
  bash scripts/windows-package.sh "$dir" "$arch" || failed=1
  wineserver -k 2>/dev/null || true
  return "$failed"
}

# Folders in /tmp and processes this run left behind.
leftovers() {
  local found=0 dirs pids
  dirs=$(find "$run_tmp" -mindepth 1 -maxdepth 1 -name 'wol-*' | sort)
  if [ -n "$dirs" ]; then
    echo "left in $run_tmp (TMPDIR, /tmp for the tests):"
    echo "$dirs" | sed 's/^/  /'
    found=1
  fi
  # Read with builtins only, in a shell without the mark, so the check finds neither itself nor
  # the shells it runs in (its ancestors).
  pids=$(env -u WOL_TEST_RUN bash -c '
    declare -A mine=()
    p=$$
    while [ "$p" -gt 1 ]; do
      mine[$p]=1
      while read -r key value; do [ "$key" = PPid: ] && { p=$value; break; }; done <"/proc/$p/status"
    done
    for p in /proc/[0-9]*; do
      [ -n "${mine[${p#/proc/}]:-}" ] && continue
      mapfile -d "" env 2>/dev/null <"$p/environ" || continue
      for e in "${env[@]}"; do [ "$e" = "WOL_TEST_RUN=$1" ] && { echo "${p#/proc/}"; break; }; done
    done' check "$WOL_TEST_RUN")
  if [ -n "$pids" ]; then
    echo "still running (now killed):"
    # shellcheck disable=SC2086
    ps -o pid=,args= -p $pids | sed 's/^/  /' || true
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    found=1
  fi
  [ "$found" -eq 0 ] && echo "nothing left behind"
  return "$found"
}

stage "formatting" formatting

build_stage build -DWOL_TESTS=ON
# The thread-safety build only has to compile: its analysis is the check.
build_stage build-tsa -DCMAKE_CXX_COMPILER=clang++ -DWOL_THREAD_SAFETY=ON -DWOL_TESTS=OFF
build_stage build-asan -DWOL_ASAN=ON
build_stage build-tsan -DCMAKE_CXX_COMPILER=clang++ -DWOL_TSAN=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
for dir in build-asan build-tsan build; do
  stage "unit tests ($dir)" after_build "$dir" unit_tests "$dir"
done

stage "end-to-end tests (build-asan)" after_build build-asan e2e build-asan
# The thread sanitizer build: wakes, lanes, replies, schedule, start and stop, consoles, mosquitto.
stage "end-to-end tests (build-tsan)" after_build build-tsan e2e build-tsan \
  tests/e2e/wake.test.mjs tests/e2e/lanes.test.mjs tests/e2e/startup.test.mjs tests/e2e/stop.test.mjs \
  tests/e2e/schedule.test.mjs tests/e2e/ssh.test.mjs tests/e2e/sshsim.test.mjs tests/e2e/sshfaults.test.mjs \
  tests/e2e/mosquitto.test.mjs
stage "end-to-end tests (build)" after_build build e2e build

stage "install check" after_build build bash scripts/check-install.sh build

# arm64 (64-bit Raspberry Pi OS, ARM boards) and armhf (32-bit): the unit tests and the smoke
# under emulation, then the packages.
cross_build_stage arm64 build-arm64
cross_build_stage armhf build-armhf
stage "emulated tests and package (build-arm64)" after_build build-arm64 cross_checks arm64 build-arm64 qemu-aarch64-static 'ARM aarch64'
stage "emulated tests and package (build-armhf)" after_build build-armhf cross_checks armhf build-armhf qemu-arm-static 'ARM, EABI5'

cross_build_stage win64 build-win64
cross_build_stage win32 build-win32
stage "Wine tests and package (build-win64)" after_build build-win64 windows_checks win64 build-win64
stage "Wine tests and package (build-win32)" after_build build-win32 windows_checks win32 build-win32

stage "fuzzing" bash scripts/fuzz.sh 30

stage "leftovers" leftovers

total=$((${#passed[@]} + ${#failed[@]}))
summary="$total stages, ${#passed[@]} passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -gt 0 ]; then
  list=$(printf ', %s' "${failed[@]}")
  summary+=" (${list:2})"
fi
echo "== summary: $summary in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
[ "${#failed[@]}" -eq 0 ]
