// Console relay throughput, run by hand: `node bench/relay_throughput.mjs [MB] [SEGMENTS]`
// (default 64 MB in 8 segments) with WOL_TERMINAL_BIN pointing at a built terminal (default
// build/wol-terminal). Everything runs on 127.0.0.1: the local cloud service and its broker, a
// throw-away OpenSSH server and the terminal. A shell in a console session prints the given amount
// of text; a subscriber on the session's down topic counts it as it arrives.
//
// The relay publishes each chunk of at most 4096 bytes with QoS 1 and sends the next chunk only
// when the broker has acknowledged the previous one (it reads and encodes it meanwhile), so it
// cannot beat the one-in-flight bound: 4096 bytes per publish-to-PUBACK cycle of a publisher that
// does nothing else. That cycle is
// measured by bench/qos1_roundtrip.cc, the terminal's own broker client publishing one message at
// a time, under the relay's conditions:
//   - the terminal's connection: wss:// to the same broker (TLS costs both ends per message);
//   - the relay's message: a full output message (4096 bytes in Base64 inside the same JSON) on a
//     down topic of the same shape, taken by the same subscriber and decoded alike, so that the
//     broker, the simulator's page (which parses every down message) and the subscriber do the
//     same work for each;
//   - alone, the relay waiting meanwhile: side by side the two would share the broker's one
//     thread, and each would be slowed by the other's messages;
//   - one probe process and connection for the whole run, as the terminal has;
//   - at that moment: the output comes in segments, the shell waiting for a line after each, and
//     the probe measures before the first segment and after every one. A segment's bound is the
//     mean of the probes on either side of it; the figure printed is the median ratio over the
//     segments. On a shared machine the round trip drifts with the load within seconds:
//     interleaving follows the drift, and the median drops a segment that a burst of load hit.
//     ratioOverall takes every segment.
// longestGapMsPerSegment is the longest wait between two chunks of each segment: a stall of the
// SSH connection shows there (about 200 ms, a sender's probe timer, when its receive window
// reopens by less than one 64 KB loopback segment).
// The broker answers slowly until its code is warmed up, so a longer probe runs first, uncounted.
// The relay's figure for a segment counts from the arrival of its first chunk to that of its
// last, the first chunk's bytes left out; chunks smaller than 4096 bytes count against it.
import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import mqtt from 'mqtt-packet';
import WebSocket from 'ws';
import { connectedTerminal } from '../tests/e2e/lib/gateway.mjs';
import { openCommand, openSession, sshConfig } from '../tests/e2e/lib/console.mjs';
import { startSshd } from '../tests/e2e/lib/sshd.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const megabytes = Number(process.argv[2] ?? 64);
const segments = Number(process.argv[3] ?? 8);
// Built with: bash scripts/build.sh build-bench -DWOL_BENCH=ON -DWOL_TESTS=OFF
const probeBin = process.env.WOL_QOS1_PROBE ?? resolve(here, '../build-bench/qos1_roundtrip');
const chunk = 4096;
const probeCount = 1000;
const warmUpCount = 5000;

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
    subscribe: (topics, handler) => {
      onPublish = handler;
      return acked({ cmd: 'subscribe', subscriptions: topics.map((topic) => ({ topic, qos: 0 })) });
    },
    close: () => ws.close(),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const round = (x, digits) => +x.toFixed(digits);

const sshd = await startSshd();
const g = await connectedTerminal({ config: sshConfig(sshd) });
let probe;
try {
  const s = await openSession(g.sim, openCommand(sshd, {}));
  if (s.first.kind !== 'opened') throw new Error(`the session did not open: ${s.first.reason}`);
  const segmentBytes = Math.floor((megabytes * 1024 * 1024) / segments);
  const downTopic = `wol/demo/Ssh/${s.sid}/Down`;
  const probeTopic = `wol/demo/Ssh/${s.sid}-probe/Down`;

  // The relay's chunks of the segment under way, as [arrival, bytes]; a marker line ends each
  // segment ("BENCH-SEG" and its number, looked for across chunk boundaries).
  let arrivals = [];
  let tail = '';
  let segmentDone = () => {};
  const watcher = await bareClient(`ws://127.0.0.1:${g.sim.brokerPort}/mqtt`, 'bench-watcher');
  await watcher.subscribe([downTopic, probeTopic], (p) => {
    const at = process.hrtime.bigint();
    const msg = JSON.parse(p.payload.toString());
    if (typeof msg.data !== 'string') return; // opened, closed
    const text = Buffer.from(msg.data, 'base64').toString('latin1');
    if (p.topic !== downTopic || msg.ch !== 'o') return;
    arrivals.push([at, text.length]);
    const seen = tail + text;
    tail = seen.slice(-16);
    if (/BENCH-SEG\d+\r?\n/.test(seen)) segmentDone();
  });

  const probeUrl = `wss://127.0.0.1:${g.sim.brokerPort}/mqtt`; // the terminal's broker address
  const payload = JSON.stringify({
    ch: 'o',
    data: Buffer.alloc(chunk, 'y').toString('base64'),
    seq: 1000000,
    sid: s.sid,
    skey: s.skey,
  });
  // One probe process and connection for the whole run, asked for a number of publications at a
  // time; it runs beside this process, so that the subscriber takes the probe's messages as they
  // come, as it does the relay's.
  probe = spawn(probeBin, [probeUrl, probeTopic, payload], {
    env: { ...process.env, SSL_CERT_FILE: g.sim.ca },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const probeExited = new Promise((r) => probe.once('exit', r));
  const answers = createInterface({ input: probe.stdout })[Symbol.asyncIterator]();
  const roundTripMs = async (count) => {
    probe.stdin.write(`${count}\n`);
    const { value, done } = await answers.next();
    if (done) throw new Error(`the probe ended (${probe.exitCode})`);
    return Number(value);
  };
  const segmentEnd = () =>
    new Promise((r) => {
      segmentDone = r;
    });

  await roundTripMs(warmUpCount);
  const probesMs = [await roundTripMs(probeCount)];
  const relay = []; // per segment: { bytes, seconds, chunks }
  let ended = segmentEnd();
  // 64-byte lines (65 through the terminal's line discipline), then the marker; the shell waits
  // for a line before the next segment. The marker is quoted apart in the command, which the
  // terminal's line discipline echoes before stty turns the echo off.
  await s.type(
    `stty -echo; for i in $(seq ${segments}); do yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c ${segmentBytes}; echo BENCH''-SEG$i; read -r _; done\n`,
  );
  for (let i = 0; i < segments; i++) {
    await ended;
    const [first, ...rest] = arrivals;
    const last = rest.at(-1) ?? first;
    relay.push({
      bytes: rest.reduce((sum, [, n]) => sum + n, 0),
      seconds: Number(last[0] - first[0]) / 1e9,
      chunks: arrivals.length,
      longestGapMs: Math.max(0, ...rest.map(([at], k) => Number(at - arrivals[k][0]) / 1e6)),
    });
    arrivals = [];
    tail = '';
    probesMs.push(await roundTripMs(probeCount));
    ended = segmentEnd();
    if (i + 1 < segments) await s.type('\n');
  }
  watcher.close();
  probe.stdin.end(); // it disconnects at the end of its input
  await probeExited;

  const boundOf = (rttMs) => chunk / (rttMs / 1000) / 1e6;
  const rows = relay.map((r, i) => {
    const rttMs = (probesMs[i] + probesMs[i + 1]) / 2;
    const relayMBs = r.bytes / r.seconds / 1e6;
    return { relayMBs, boundMBs: boundOf(rttMs), ratio: relayMBs / boundOf(rttMs), ...r };
  });
  const bytes = relay.reduce((sum, r) => sum + r.bytes, 0);
  const seconds = relay.reduce((sum, r) => sum + r.seconds, 0);
  const chunks = relay.reduce((sum, r) => sum + r.chunks, 0);
  console.log(
    JSON.stringify({
      outputMB: round(bytes / 1e6, 1),
      bytesPerChunk: Math.round(bytes / (chunks - relay.length)),
      seconds: round(seconds, 2),
      relayMBps: round(bytes / seconds / 1e6, 2),
      qos1RoundTripMs: round(median(probesMs), 3),
      qos1RoundTripRangeMs: [round(Math.min(...probesMs), 3), round(Math.max(...probesMs), 3)],
      boundMBps: round(median(rows.map((r) => r.boundMBs)), 2),
      ratioToBound: round(median(rows.map((r) => r.ratio)), 3),
      // All segments together against the mean round trip: what the median leaves out shows here.
      ratioOverall: round(bytes / seconds / 1e6 / boundOf(probesMs.reduce((a, b) => a + b) / probesMs.length), 3),
      ratioPerSegment: rows.map((r) => round(r.ratio, 3)),
      longestGapMsPerSegment: rows.map((r) => round(r.longestGapMs, 1)),
      relayMsPerChunkPerSegment: rows.map((r) => round((r.seconds * 1000) / (r.chunks - 1), 3)),
      qos1RoundTripsMs: probesMs.map((x) => round(x, 3)),
    }),
  );
} finally {
  probe?.stdin.end();
  await g.cleanup();
  await sshd.stop();
}
