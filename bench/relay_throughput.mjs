// Console relay throughput, run by hand: `node bench/relay_throughput.mjs [MB]` (default 64) with
// WOL_TERMINAL_BIN pointing at a built terminal (default build/wol-terminal). Everything runs on
// 127.0.0.1: the local cloud service and its broker, a throw-away OpenSSH server and the
// terminal. A shell in a console session prints the given amount of text; a subscriber on the
// session's down topic counts it as it arrives.
//
// The relay publishes each chunk of at most 4096 bytes with QoS 1 and reads the next chunk only
// when the broker has acknowledged the previous one, so its bound is 4096 bytes per QoS-1 round
// trip. The round trip is measured before and after the transfer, with the terminal's own broker
// client and the same payload size, and the relay's figure is printed beside that bound.
import { execFileSync } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import mqtt from 'mqtt-packet';
import WebSocket from 'ws';
import { connectedTerminal } from '../tests/e2e/lib/gateway.mjs';
import { openCommand, openSession, sshConfig } from '../tests/e2e/lib/console.mjs';
import { startSshd } from '../tests/e2e/lib/sshd.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const megabytes = Number(process.argv[2] ?? 64);
// Built with: bash scripts/build.sh build-bench -DWOL_BENCH=ON -DWOL_TESTS=OFF
const probeBin = process.env.WOL_QOS1_PROBE ?? resolve(here, '../build-bench/qos1_roundtrip');
const chunk = 4096;

// A bare MQTT 3.1.1 client over WebSocket: enough to count what arrives on a subscription.
async function bareClient(url, id) {
  const ws = new WebSocket(url, 'mqtt');
  const parser = mqtt.parser();
  const waiting = new Map();
  let onPublish = () => {};
  let connack;
  const connected = new Promise((r) => {
    connack = r;
  });
  parser.on('packet', (p) => {
    if (p.cmd === 'connack') connack();
    else if (p.cmd === 'puback' || p.cmd === 'suback') waiting.get(p.messageId)?.();
    else if (p.cmd === 'publish') onPublish(p);
  });
  ws.on('message', (data) => parser.parse(data));
  await new Promise((r, j) => {
    ws.once('open', r);
    ws.once('error', j);
  });
  const send = (packet) => ws.send(mqtt.generate(packet));
  send({ cmd: 'connect', protocolId: 'MQTT', protocolVersion: 4, clean: true, clientId: id, keepalive: 60 });
  await connected;
  let nextId = 1;
  const acked = (packet) =>
    new Promise((r) => {
      const messageId = nextId++;
      waiting.set(messageId, () => {
        waiting.delete(messageId);
        r();
      });
      send({ ...packet, messageId });
    });
  return {
    publish: (topic, payload) => acked({ cmd: 'publish', topic, payload, qos: 1, retain: false, dup: false }),
    subscribe: (topic, handler) => {
      onPublish = handler;
      return acked({ cmd: 'subscribe', subscriptions: [{ topic, qos: 0 }] });
    },
    close: () => ws.close(),
  };
}

const sshd = await startSshd();
const g = await connectedTerminal({ config: sshConfig(sshd) });
const url = `ws://127.0.0.1:${g.sim.brokerPort}/mqtt`;
try {
  const s = await openSession(g.sim, openCommand(sshd, {}));
  if (s.first.kind !== 'opened') throw new Error(`the session did not open: ${s.first.reason}`);
  const total = megabytes * 1024 * 1024;
  let bytes = 0;
  let chunks = 0;
  let first;
  let last;
  let done;
  const finished = new Promise((r) => {
    done = r;
  });
  const marker = 'BENCH-END';
  const downTopic = `wol/demo/Ssh/${s.sid}/Down`;
  const watcher = await bareClient(url, 'bench-watcher');
  await watcher.subscribe(downTopic, (p) => {
    let msg;
    try {
      msg = JSON.parse(p.payload.toString());
    } catch {
      return; // the round-trip probe's messages
    }
    if (msg.ch !== 'o') return;
    const data = Buffer.from(msg.data, 'base64');
    first ??= process.hrtime.bigint();
    last = process.hrtime.bigint();
    bytes += data.length;
    chunks += 1;
    if (data.toString('latin1').includes(marker)) done();
  });
  // The bound: sequential QoS-1 publications of one output message's size, through the
  // terminal's own broker client (bench/qos1_roundtrip.cc), on the same topic, so the broker
  // hands each to the same subscriber before it acknowledges.
  // Taken before and after the transfer, and the mean used: on a shared machine the round trip
  // drifts with the load.
  const outputMessageBytes = Math.ceil(chunk / 3) * 4 + 64;
  const roundTrip = () =>
    Number(execFileSync(probeBin, [url, downTopic, '2000', String(outputMessageBytes)], { encoding: 'utf8' }));
  const rttBeforeMs = roundTrip();

  // 64-byte lines (65 through the terminal's line discipline), then the marker.
  await s.type(
    `stty -echo; yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c ${total}; echo ${marker.slice(0, 5)}''${marker.slice(5)}\n`,
  );
  await finished;
  const rttAfterMs = roundTrip();
  const rttMs = (rttBeforeMs + rttAfterMs) / 2;
  const boundMBs = chunk / (rttMs / 1000) / 1e6;
  const seconds = Number(last - first) / 1e9;
  const relayMBs = bytes / seconds / 1e6;
  watcher.close();
  console.log(
    JSON.stringify({
      outputMB: +(bytes / 1e6).toFixed(1),
      bytesPerChunk: Math.round(bytes / chunks),
      seconds: +seconds.toFixed(2),
      relayMBps: +relayMBs.toFixed(2),
      qos1RoundTripMs: +rttMs.toFixed(3),
      qos1RoundTripBeforeAfterMs: [+rttBeforeMs.toFixed(3), +rttAfterMs.toFixed(3)],
      boundMBps: +boundMBs.toFixed(2),
      ratioToBound: +(relayMBs / boundMBs).toFixed(3),
    }),
  );
} finally {
  await g.cleanup();
  await sshd.stop();
}
