#!/usr/bin/env bash
# Builds the terminal and runs its main job against the bundled local cloud service:
#  1. starts tools/cloudsim (API and MQTT broker) on the build's service host 127.0.0.1:47443;
#  2. starts the terminal in a scratch directory; it probes the API, enrols, binds to the demo
#     account (answered here: account "demo", bind code 246810) and connects to the broker;
#  3. issues a wake command from the service, which arrives as magic packets at a UDP listener
#     on 127.0.0.1:40009 (the terminal runs with -b 127.0.0.1 -p 40009; on a real LAN leave both
#     options out and the default broadcast 255.255.255.255:9 is used);
#  4. schedules a one-off wake five seconds ahead, which the terminal runs on its own schedule
#     and reports back to the service.
# Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

scratch=$(mktemp -d)
node tools/cloudsim/cloudsim.mjs --port 47443 --control-port 47444 \
  --settings tools/cloudsim/demo-settings.json >"$scratch/cloudsim.out" &
pids=($!)
trap 'kill "${pids[@]}" 2>/dev/null; pkill -f "$scratch/wol-terminal" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$scratch/cloudsim.out" ] && break
  sleep 0.1
done
ca=$(sed -n 's/.*"ca":"\([^"]*\)".*/\1/p' "$scratch/cloudsim.out")
echo "== local cloud service on 127.0.0.1:47443 (test CA $ca)"

node -e '
  const s = require("dgram").createSocket("udp4");
  let n = 0;
  s.on("message", (m) => console.log(`== listener: packet ${++n}, ${m.length} bytes, for ${m.subarray(6, 12).toString("hex").match(/../g).join(":")}`));
  s.bind(40009, "127.0.0.1");' &
pids+=($!)

cp build/wol-terminal "$scratch/"
echo "== starting wol-terminal in $scratch"
(cd "$scratch" && printf 'demo\n246810\n' | SSL_CERT_FILE="$ca" "$scratch/wol-terminal" -b 127.0.0.1 -p 40009 \
  2> >(tee "$scratch/terminal.log" >&2)) &
pids+=($!)

for _ in $(seq 300); do
  grep -q '连接成功' "$scratch/terminal.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1
echo "== the service sends a wake command for aa:bb:cc:dd:ee:ff"
node -e '
  fetch("http://127.0.0.1:47444/command", { method: "POST", body: JSON.stringify({ code: 100001, mac: "aa:bb:cc:dd:ee:ff" }) })
    .then((r) => r.json()).then((r) => console.log("== published on", r.topic));'
sleep 8
echo "== the service schedules a wake for 11:22:33:44:55:66 five seconds from now"
node -e '
  fetch("http://127.0.0.1:47444/command", { method: "POST", body: JSON.stringify({ code: 100020,
    task: { id: 1, mac: "11:22:33:44:55:66", showname: "demo-pc", type: "once", dueIn: 5 } }) })
    .then((r) => r.json()).then((r) => console.log("== task due at", r.command.task.next_run));'
echo "== (Ctrl+C ends the demo)"
wait "${pids[2]}" || true
