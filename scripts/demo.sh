#!/usr/bin/env bash
# Builds the terminal, starts the local cloud service (tools/cloudsim) on the build's service
# host 127.0.0.1:47443, and runs the terminal against it in a scratch directory: it probes the
# API, enrols, binds to the demo account (answered here: account "demo", bind code 246810) and
# then runs until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

scratch=$(mktemp -d)
node tools/cloudsim/cloudsim.mjs --port 47443 --settings tools/cloudsim/demo-settings.json >"$scratch/cloudsim.out" &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$scratch/cloudsim.out" ] && break
  sleep 0.1
done
ca=$(sed -n 's/.*"ca":"\([^"]*\)".*/\1/p' "$scratch/cloudsim.out")
echo "== local cloud service on 127.0.0.1:47443 (test CA $ca)"

cp build/wol-terminal "$scratch/"
echo "== starting wol-terminal in $scratch (Ctrl+C ends it)"
cd "$scratch"
printf 'demo\n246810\n' | SSL_CERT_FILE="$ca" ./wol-terminal || true
echo "== config.json written by the terminal:"
cat config.json 2>/dev/null | sed 's/"terminal_secret": ".*"/"terminal_secret": "(hidden)"/'
echo
