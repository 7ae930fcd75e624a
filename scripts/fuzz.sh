#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) into build-fuzz and runs each for SECONDS (default
# 30), at most one per core at a time: fuzz.sh [SECONDS]. FUZZ_JOBS caps the targets run at once.
#
# Each target starts from its seeds (tests/fuzz/corpus/NAME), copied into a working corpus under
# build-fuzz/corpus/NAME that grows from run to run; the repository is never written. A crash,
# a leak, a sanitizer report or an input slower than 10 s leaves its input in
# build-fuzz/artifacts/NAME/ and makes the script fail, naming the target and the file.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target, default 30]" >&2
  exit 2
fi
jobs=${FUZZ_JOBS:-$(nproc)}

bash scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DWOL_FUZZ=ON -DWOL_TESTS=OFF

out=$PWD/build-fuzz
mkdir -p "$out/logs"
# The targets that read files write each input under TMPDIR, some with a flush to disk: in memory
# when the machine has /dev/shm (ten times the runs), else in the build folder. Removed at the end
# with whatever a crashed run left behind.
scratch_parent=$out
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
TMPDIR=$(mktemp -d "$scratch_parent/wolfuzz-tmp.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
for bin in "$out"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] && targets+=("$(basename "$bin")")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets in $out/tests/fuzz" >&2
  exit 1
fi

command_targets="command_envelope router_message wake_body task_body upgrade_body ssh_open_body"

# One target: fuzz_NAME runs on build-fuzz/corpus/NAME; its log is build-fuzz/logs/NAME.log.
run_target() {
  local bin=$1 name=${1#fuzz_}
  local corpus=$out/corpus/$name artifacts=$out/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  if [ -d "tests/fuzz/corpus/$name" ]; then
    cp -R "tests/fuzz/corpus/$name/." "$corpus/"
  fi
  # The command messages every reader of a command starts from, stored once.
  if [[ " $command_targets " == *" $name "* ]]; then
    cp -R tests/fuzz/corpus/commands/. "$corpus/"
  fi
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -close_fd_mask=3 -artifact_prefix="$artifacts/")
  # A target's own dictionary, else the JSON one every JSON reader shares.
  if [ -f "tests/fuzz/$name.dict" ]; then
    options+=(-dict="tests/fuzz/$name.dict")
  else
    options+=(-dict=tests/fuzz/json.dict)
  fi
  local status=0
  "$out/tests/fuzz/$bin" "${options[@]}" "$corpus" >"$out/logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$out/logs/$name.status"
}

# Side by side, never more than $jobs at once.
running=0
for bin in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$bin" &
  running=$((running + 1))
done
wait

failed=0
for bin in "${targets[@]}"; do
  name=${bin#fuzz_}
  log=$out/logs/$name.log
  status=$(cat "$out/logs/$name.status" 2>/dev/null || echo "missing")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" = 0 ]; then
    printf '%-18s %10s runs  ok\n' "$name" "${runs:-?}"
    continue
  fi
  failed=1
  found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  printf '%-18s %10s runs  FAILED (status %s): %s\n' "$name" "${runs:-?}" "$status" \
    "${found:-no input written, see $log}"
  grep -m 1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|property failed)' "$log" | sed 's/^/    /' || true
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults; the logs are in $out/logs" >&2
  exit 1
fi
