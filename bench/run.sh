#!/usr/bin/env bash
# The terminal's footprint beside two short subscribe-and-wake scripts on the same local broker:
# wake-ups and CPU at idle, memory, start and stop (also during the start-up's load sample),
# command → magic packet, reply latency, signed commands at 50/s for five minutes (CPU, replies
# and data written per command, first fifth against last), the schedule at 0 / 1,000 / 10,000 /
# 100,000 tasks and 60 tasks due in one second (bench/footprint.mjs); then the terminal as the
# web page feels it: replies at random times, console keystroke → echo beside the broker's round
# trip and a direct ssh echo, memory over console opens and closes, stops (bench/console.mjs);
# the console relay's throughput (bench/relay_throughput.mjs); memory, log and stop under a
# broker's flood of QoS-1 messages (bench/broker_flood.mjs); memory over ten minutes of mixed
# commands as a slope in kB/h (bench/creep.mjs; `node bench/creep.mjs --minutes 120` for two
# hours); and whether a broker library is linked. Run by hand (not in CI); prints the tables to
# stdout.
#
#   bash bench/run.sh            about 55 minutes (30 wake samples, a 300 s idle window, five
#                                minutes of commands for each program, ten of mixed commands)
#   bash bench/run.sh --quick    about four minutes, to see that it works
#   bash bench/run.sh --samples N --idle SECONDS --sustained SECONDS
#
# Installs what is missing (the build's packages, bench/package.json's Node packages among them,
# and python3-paho-mqtt) and builds the optimised binary into build-bench/. Everything listens on
# 127.0.0.1 and runs in a scratch directory that is removed at the end, also on Ctrl+C. The figures
# are one machine's at one moment: run it on a quiet machine, and compare runs made there.
set -euo pipefail
cd "$(dirname "$0")/.."
# The Python baseline runs on Debian's Python with Debian's paho-mqtt, whatever python3 is first on
# PATH.
python=/usr/bin/python3

# Only the table goes to standard output.
{
  bash scripts/install-deps.sh
  if ! "$python" -c 'import paho.mqtt.client' 2>/dev/null; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends python3-paho-mqtt
  fi

  bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWOL_BENCH=ON -DWOL_TESTS=OFF
} >&2

quick=()
relay_mb=64
for arg in "$@"; do
  if [ "$arg" = --quick ]; then
    quick=(--quick)
    relay_mb=16
  fi
done
export WOL_TERMINAL_BIN="$PWD/build-bench/wol-terminal"
WOL_BENCH_PYTHON="$python" node bench/footprint.mjs "$@"
echo
node bench/console.mjs "${quick[@]}"
echo
node bench/creep.mjs "${quick[@]}"
echo
echo "console relay, ${relay_mb} MB through one session (bench/relay_throughput.mjs):"
echo "  $(node bench/relay_throughput.mjs "$relay_mb")"
echo
echo "a broker's flood (bench/broker_flood.mjs):"
echo "  $(node bench/broker_flood.mjs "$([ ${#quick[@]} -gt 0 ] && echo 10 || echo 60)")"
echo
broker_libs=$(ldd "$WOL_TERMINAL_BIN" | { grep -ioE 'lib(paho|mosquitto)[^ ]*' || true; } | sort -u | tr '\n' ' ')
echo "broker libraries linked (ldd): ${broker_libs:-none}"
