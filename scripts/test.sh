#!/usr/bin/env bash
# Every test: unit tests under g++ and both sanitizer builds, the clang thread-safety build, and
# the end-to-end scenarios against the real binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

echo "== formatting"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

bash scripts/build.sh build -DWOL_TESTS=ON
# The thread-safety build only has to compile: its analysis is the check.
bash scripts/build.sh build-tsa -DCMAKE_CXX_COMPILER=clang++ -DWOL_THREAD_SAFETY=ON -DWOL_TESTS=OFF
bash scripts/build.sh build-asan -DWOL_ASAN=ON
bash scripts/build.sh build-tsan -DCMAKE_CXX_COMPILER=clang++ -DWOL_TSAN=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
for dir in build-asan build-tsan; do
  echo "== unit tests ($dir)"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" >"$dir/ctest.log" 2>&1 || { cat "$dir/ctest.log"; exit 1; }
  tail -n 3 "$dir/ctest.log"
done

echo "== unit tests (build)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The end-to-end scenarios run the real binary against tools/cloudsim; the protocol probe needs
# the build's service port (127.0.0.1:47443) free. They mostly wait (lock, time-outs, the
# once-a-minute watch), so files run side by side even on a small machine.
concurrency=()
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' && concurrency=(--test-concurrency=8)
echo "== end-to-end tests (sanitizer build)"
WOL_TERMINAL_BIN="$PWD/build-asan/wol-terminal" node --test "${concurrency[@]}" tests/e2e/ >build-asan/e2e.log 2>&1 || { cat build-asan/e2e.log; exit 1; }
grep -E '^# (pass|fail)' build-asan/e2e.log

echo "== end-to-end tests (thread sanitizer build: wakes, lanes, replies, schedule, start and stop, consoles)"
WOL_TERMINAL_BIN="$PWD/build-tsan/wol-terminal" node --test "${concurrency[@]}" tests/e2e/wake.test.mjs tests/e2e/lanes.test.mjs tests/e2e/startup.test.mjs tests/e2e/stop.test.mjs tests/e2e/schedule.test.mjs tests/e2e/ssh.test.mjs tests/e2e/sshsim.test.mjs >build-tsan/e2e.log 2>&1 || { cat build-tsan/e2e.log; exit 1; }
grep -E '^# (pass|fail)' build-tsan/e2e.log

echo "== end-to-end tests"
WOL_TERMINAL_BIN="$PWD/build/wol-terminal" node --test "${concurrency[@]}" tests/e2e/
