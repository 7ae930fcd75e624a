// Helpers for scenarios with a connected terminal: a bound terminal against a fresh cloudsim,
// UDP listeners for magic packets, and waiting for replies on the reply topic.
import dgram from 'node:dgram';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { startCloudsim } from './cloudsim.mjs';
import { scratchTerminal, startTerminal, targetOS, waitUntil } from './terminal.mjs';

// A wake without -i goes out on every interface the system lists, 11 packets each.
export const wakeInterfaceCount = readdirSync('/sys/class/net').length;
// Of those, the packets a listener on 127.0.0.1 receives. Under Wine a socket bound to an
// interface's own address is tied to that interface (Wine binds it to the device so that
// broadcasts leave there), so what it sends to 127.0.0.1 never arrives; on Linux and on Windows
// it does.
const ownIPv4 = (name) => (networkInterfaces()[name] ?? []).some((a) => a.family === 'IPv4' && !a.internal);
export const wakePacketsAtLoopback =
  11 *
  (targetOS === 'windows' ? readdirSync('/sys/class/net').filter((name) => !ownIPv4(name)).length : wakeInterfaceCount);

// Starts cloudsim and a terminal bound to "demo" that is connected to the broker.
export async function connectedTerminal({ args = [], config = {}, settings = {}, env = {} } = {}) {
  const sim = await startCloudsim({ settings });
  const t = scratchTerminal();
  const cleanup = async () => {
    t.cleanup();
    await sim.stop();
  };
  try {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo', ...config }));
    const run = startTerminal(t.bin, args, { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca, ...env } });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    const jiqima = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8')).jiqima;
    const statusTopic = `wol/demo/Status/${jiqima}`;
    await waitOnline(sim, statusTopic);
    return { sim, t, run, jiqima, statusTopic, cleanup };
  } catch (e) {
    // The caller gets no handle to clean up with.
    await cleanup();
    throw e;
  }
}

// Waits until the terminal has announced itself online on `statusTopic` (at or after `since`,
// a Date.now() value). It does so after subscribing, so from then on it hears its commands; the
// "连接成功" line comes before the subscription.
export async function waitOnline(sim, statusTopic, since = 0) {
  await waitUntil(
    async () => {
      const entry = (await sim.retained())[statusTopic];
      return entry !== undefined && entry.at >= since && JSON.parse(entry.payload).status === 1;
    },
    10000,
    'online status',
  );
}

// Runs `body(sim, t)` with a fresh cloudsim (started with `options`) and a scratch terminal
// directory, and removes both afterwards, whatever the body did.
export async function withCloudsim(options, body) {
  const sim = await startCloudsim(options);
  const t = scratchTerminal();
  try {
    return await body(sim, t);
  } finally {
    t.cleanup();
    await sim.stop();
  }
}

// Replies published after `since` (ms) on the reply topic.
export async function repliesSince(sim, since) {
  return (await sim.mqtt())
    .filter((m) => m.topic === 'wol/demo/Re' && m.at >= since)
    .map((m) => ({ ...m, reply: JSON.parse(m.payload) }));
}

// Publishes a command and waits for its reply; resolves to the reply message (or null when
// `expectSilence` and nothing came within `quietMs`).
export async function commandAndReply(sim, command, { expectSilence = false, quietMs = 1500, ms = 20000 } = {}) {
  const since = Date.now();
  await sim.command(command);
  if (expectSilence) {
    await new Promise((r) => setTimeout(r, quietMs));
    const got = await repliesSince(sim, since);
    return got.length ? got[0] : null;
  }
  let found = null;
  await waitUntil(
    async () => {
      [found] = await repliesSince(sim, since);
      return !!found;
    },
    ms,
    `a reply to ${JSON.stringify(command)}`,
  );
  return found;
}

// Publishes a command and resolves to it with `at`, the moment the broker published it (on the
// same clock as the `at` of the replies).
export async function sendCommand(sim, command) {
  const { topic, command: sent } = await sim.command(command);
  const entry = (await sim.mqtt()).find(
    (m) =>
      m.topic === topic &&
      m.client === null &&
      JSON.parse(m.payload).time === sent.time &&
      JSON.parse(m.payload).code === sent.code,
  );
  return { ...sent, at: entry.at };
}

// The first reply of `type` (the command's name, as "远程开机") published at or after `since`.
export async function replyOfType(sim, type, since) {
  return (await repliesSince(sim, since)).find((m) => m.reply.type === type);
}

// The interface names of the terminal's wake lines on standard output, one per datagram sent,
// in the order it printed them.
export function wakeLineInterfaces(stdout) {
  return [...stdout.matchAll(/^\[WOL\] 已通过网卡\[([^\]]*)\]向 .* 发送唤醒包$/gm)].map((m) => m[1]);
}

// Collects UDP datagrams on host:port.
export async function udpListener(port, host = '127.0.0.1') {
  const sock = dgram.createSocket('udp4');
  const packets = [];
  const times = [];
  sock.on('message', (msg) => {
    packets.push(msg);
    times.push(Date.now());
  });
  await new Promise((r) => sock.bind(port, host, r));
  return { packets, times, port: sock.address().port, close: () => sock.close() };
}

export function magicPacketFor(mac) {
  const bytes = Buffer.from(mac.replace(/[:-]/g, ''), 'hex');
  return Buffer.concat([Buffer.alloc(6, 0xff), ...Array(16).fill(bytes)]);
}

export { waitUntil };
