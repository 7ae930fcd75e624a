#!/usr/bin/env bash
# Builds the terminal and runs its main job against the bundled local cloud service:
#  1. starts tools/cloudsim (API and MQTT broker) on the build's service host 127.0.0.1:47443;
#  2. starts the terminal in a scratch directory; it probes the API, enrols, binds to the demo
#     account (answered here: account "demo", bind code 246810) and connects to the broker;
#  3. issues a wake command from the service, which arrives as magic packets at a UDP listener
#     on 127.0.0.1:40009 (the terminal runs with -b 127.0.0.1 -p 40009; on a real LAN leave both
#     options out and the default broadcast 255.255.255.255:9 is used); the listener prints one
#     line per wake (its packets and the addresses they came from);
#  4. schedules a one-off wake five seconds ahead, which the terminal runs on its own schedule
#     and reports back to the service;
#  5. opens a console through the terminal to a throw-away OpenSSH server on 127.0.0.1:47422
#     (its own host key, user key and configuration in the scratch directory), types
#     `echo hello`, shows the answer and closes the console again (a terminal keeps three open
#     at most, and the web page's Open console needs one).
# After the wake and again after the console it shows how to go on by hand: the web page's
# address and what to enter there to open a console (the user, and the key file to paste).
# Ctrl+C ends it: the terminal stops first (its final lines show), then the service, the listener
# and the SSH server; the scratch directory (config.json holds the terminal's secret) is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/local-service.sh

# The fixed ports, checked before anything starts: the build's service host is 127.0.0.1:47443.
taken=0
check_port() {
  local proto=$1 port=$2 what=$3
  if port_taken "$proto" "$port"; then
    echo "== the $proto port $port on 127.0.0.1 ($what) is taken: stop what uses it (ss -lp${proto:0:1}n 'sport = :$port' shows it)" >&2
    taken=1
  fi
}
check_port tcp 47443 "the local cloud service's API"
check_port tcp 47444 "the local cloud service's control interface and web page"
check_port udp 40009 "the demo's magic packet listener"
check_port tcp 47422 "the demo's SSH server"
[ "$taken" -eq 0 ] || exit 1

# Only the program: the unit tests are left to scripts/test.sh, which builds them in the same folder.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target wol-terminal

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wol-demo-XXXXXX")
terminal=
services=()
# The demo's processes run in sessions of their own, so Ctrl+C reaches only this script, which
# then stops them in order.
stop_all() {
  if [ -n "$terminal" ] && kill -0 "$terminal" 2>/dev/null; then
    echo "== stopping wol-terminal (SIGINT)"
    kill -INT "$terminal" 2>/dev/null || true
    (sleep 10 && kill -KILL "$terminal" 2>/dev/null) &
    local watchdog=$!
    wait "$terminal" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
  fi
  for pid in "${services[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${services[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

setsid node tools/cloudsim/cloudsim.mjs --port 47443 --control-port 47444 \
  --settings tools/cloudsim/demo-settings.json >"$scratch/cloudsim.out" &
services+=($!)
wait_for "$scratch/cloudsim.out" '"ca":' "${services[0]}" 10 ||
  { echo "== the local cloud service did not start" >&2; exit 1; }
ca=$(announced_ca "$scratch/cloudsim.out")
echo "== local cloud service on 127.0.0.1:47443 (test CA $ca)"
echo "== web page of the local cloud service: http://127.0.0.1:47444/"

# One line per wake: the terminal sends a burst (11 attempts, 100 ms apart, on every interface),
# told apart from the next wake by a second without packets for that MAC. The interfaces are the
# ones the terminal's output names for that MAC (the packets of an interface without an IPv4
# address arrive from 127.0.0.1 like those of lo).
TERMINAL_OUT="$scratch/terminal.out" setsid node -e '
  const fs = require("fs");
  const s = require("dgram").createSocket("udp4");
  const bursts = new Map(); // mac -> { packets, timer }
  let wakes = 0;
  let outRead = 0; // how far the output of the terminal has been read
  function interfacesNamed(mac) {
    if (!fs.existsSync(process.env.TERMINAL_OUT)) return [];
    const text = fs.readFileSync(process.env.TERMINAL_OUT, "utf8").slice(outRead);
    outRead += text.length;
    const names = new Set();
    for (const m of text.matchAll(/已通过网卡\[([^\]]*)\]向 ([0-9a-fA-F:-]+) 发送唤醒包/g)) if (m[2].toLowerCase() === mac) names.add(m[1]);
    return [...names];
  }
  s.on("message", (m) => {
    const mac = m.subarray(6, 12).toString("hex").match(/../g).join(":");
    const burst = bursts.get(mac) ?? { packets: 0 };
    burst.packets++;
    clearTimeout(burst.timer);
    burst.timer = setTimeout(() => {
      bursts.delete(mac);
      const names = interfacesNamed(mac);
      const on = names.length ? `, sent on ${names.length} interface(s): ${names.join(", ")}` : "";
      console.log(`== listener: wake ${++wakes} for ${mac}: ${burst.packets} magic packets${on}`);
    }, 1000);
    bursts.set(mac, burst);
  });
  s.bind(40009, "127.0.0.1");' &
services+=($!)

# The throw-away SSH server the console goes to; it logs in the user running the demo by key.
mkdir -p "$scratch/sshd"
ssh-keygen -q -t ed25519 -N '' -C wol-demo -f "$scratch/sshd/host_key"
ssh-keygen -q -t ed25519 -N '' -C wol-demo -f "$scratch/sshd/user_key"
cp "$scratch/sshd/user_key.pub" "$scratch/sshd/authorized_keys"
cat >"$scratch/sshd/sshd_config" <<SSHD
ListenAddress 127.0.0.1:47422
HostKey $scratch/sshd/host_key
PidFile $scratch/sshd/sshd.pid
AuthorizedKeysFile $scratch/sshd/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SSHD
setsid /usr/sbin/sshd -D -e -f "$scratch/sshd/sshd_config" 2>"$scratch/sshd/sshd.log" &
services+=($!)

# The terminal takes its machine code from the MAC address of its first network card that is up
# and is no loopback (an all-zero address does not count). A container or a network namespace may
# have no such card; the demo then writes a machine code into config.json, as one would by hand.
card_for_machine_code() {
  local dev flags
  for dev in /sys/class/net/*; do
    flags=$(($(cat "$dev/flags" 2>/dev/null || echo 0)))
    if ! ((flags & 0x1)) || ((flags & 0x8)); then continue; fi
    [ "$(cat "$dev/addr_len" 2>/dev/null || echo 0)" -ge 6 ] || continue
    [ "$(cat "$dev/address")" != 00:00:00:00:00:00 ] && return 0
  done
  return 1
}
jiqima=
if ! card_for_machine_code; then
  jiqima=$(printf 'wol-demo %s' "$(uname -n)" | md5sum | cut -c1-32)
  echo "== no network card here gives a machine code (none is up but the loopback): config.json gets \"jiqima\": \"$jiqima\""
fi
printf '{"ssh_host": "127.0.0.1", "ssh_port": "47422"%s}' "${jiqima:+, \"jiqima\": \"$jiqima\"}" >"$scratch/config.json"

# How to go on by hand, shown after the wake and after the console.
ssh_user=$(id -un)
how_to_use() {
  echo "== ---------------------------------------------------------------------------------------"
  echo "== The web page: http://127.0.0.1:47444/ (a browser on this machine): wake, tasks, console."
  echo "== Its console: in the terminal's Console section, User name $ssh_user, no password, and in"
  echo "==   Private key paste the whole of $scratch/sshd/user_key (cat it and copy the"
  echo "==   lines from BEGIN to END); Open console reaches the demo's SSH server 127.0.0.1:47422."
  echo "== Ctrl+C ends the demo."
  echo "== ---------------------------------------------------------------------------------------"
}

cp build/wol-terminal "$scratch/"
printf 'demo\n246810\n' >"$scratch/answers"
echo "== starting wol-terminal in $scratch"
# tee -i: Ctrl+C must not cut the terminal's lines off before its final ones.
(cd "$scratch" && exec setsid env SSL_CERT_FILE="$ca" "$scratch/wol-terminal" -b 127.0.0.1 -p 40009 \
  <"$scratch/answers" > >(tee -i "$scratch/terminal.out") 2> >(tee -i "$scratch/terminal.log" >&2)) &
terminal=$!

if ! wait_for "$scratch/terminal.log" '连接成功' "$terminal"; then
  kill -0 "$terminal" 2>/dev/null || { echo "== wol-terminal ended before it came online (its lines are above)" >&2; exit 1; }
  echo "== wol-terminal is not online after 30 s; going on" >&2
fi
sleep 1
echo "== the service sends a wake command for aa:bb:cc:dd:ee:ff"
node -e '
  fetch("http://127.0.0.1:47444/command", { method: "POST", body: JSON.stringify({ code: 100001, mac: "aa:bb:cc:dd:ee:ff" }) })
    .then((r) => r.json()).then((r) => console.log("== published on", r.topic));'
sleep 8
how_to_use
echo "== the service schedules a wake for 11:22:33:44:55:66 five seconds from now"
node -e '
  fetch("http://127.0.0.1:47444/command", { method: "POST", body: JSON.stringify({ code: 100020,
    task: { id: 1, mac: "11:22:33:44:55:66", showname: "demo-pc", type: "once", dueIn: 5 } }) })
    .then((r) => r.json()).then((r) => console.log("== task due at", r.command.task.next_run));'
sleep 8
echo "== the web page opens a console to 127.0.0.1:47422 and types: echo hello"
SCRATCH="$scratch" SSH_USER="$ssh_user" node -e '
  const ctl = (method, path, body) => fetch(`http://127.0.0.1:47444${path}`, { method, body: body && JSON.stringify(body) }).then((r) => r.json());
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    const key = require("fs").readFileSync(`${process.env.SCRATCH}/sshd/user_key`, "utf8");
    await ctl("POST", "/command", { code: 100010, sid: "demo1", ssh_user: process.env.SSH_USER, ssh_privkey: key });
    let opened;
    for (let i = 0; i < 100 && !opened; i++, await wait(100)) opened = (await ctl("GET", "/console/down?sid=demo1")).find((m) => m.kind === "opened");
    if (!opened) return console.log("== the console did not open");
    console.log("== console opened, session key", opened.skey);
    await wait(500);
    await ctl("POST", "/console/up", { sid: "demo1", skey: opened.skey, data: "echo hello\n" });
    let text = "";
    for (let i = 0; i < 50 && !/\nhello\r?\n/.test(text); i++, await wait(100)) {
      text = (await ctl("GET", "/console/down?sid=demo1")).filter((m) => m.kind === "output").map((m) => m.data).join("");
    }
    const plain = text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").replace(/\r/g, "");
    console.log("== console output:\n" + plain.split("\n").slice(-3).join("\n"));
    // The terminal keeps at most three consoles: this one is closed again, so that it does not
    // hold one of them while the demo runs on.
    await ctl("POST", "/console/up", { sid: "demo1", skey: opened.skey, close: 1 });
    let closed;
    for (let i = 0; i < 100 && !closed; i++, await wait(100)) closed = (await ctl("GET", "/console/down?sid=demo1")).find((m) => m.kind === "closed");
    console.log(closed ? `== console closed again (${closed.reason}: closed from the web side); a terminal keeps at most 3 open` : "== the console did not close within 10 s");
  })();'
how_to_use
wait "$terminal" || true
