// The terminal's anonymous memory over a long run of mixed commands: whether it creeps with the
// work done. A steady round of commands (a wake, an information upload, a task added and the
// oldest one removed, so the schedule keeps its size, and a console opened and closed every few
// rounds) while RssAnon is read from /proc at fixed intervals; the slope of a least-squares line
// through the samples, in kB/h, is the figure. Run by hand through bench/run.sh (ten minutes);
// directly:
//
//   node bench/creep.mjs [--quick] [--minutes M] [--sample-seconds S] [--tasks N] [--no-console]
//                        [--round-seconds S]
//
// `--minutes 120` is the two-hour form a creep of some hundred kB/h needs to show above the
// allocator's noise; `--quick` runs one minute, to see that it works. WOL_TERMINAL_BIN names the
// terminal (default build-bench/wol-terminal). The terminal holds glibc to two arenas unless
// MALLOC_ARENA_MAX is set: `MALLOC_ARENA_MAX=120` (glibc's own limit on 15 cores) runs it as it
// was, for a comparison. Progress goes to stderr, the table to stdout.
//
// Everything runs on 127.0.0.1: the local cloud service with its broker, a throw-away OpenSSH
// server for the consoles, a UDP listener for the magic packets and an MQTT client of the
// benchmark's own on the reply and console topics.
import { createSocket } from 'node:dgram';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import mqtt from 'mqtt';
import { columns, number } from './figures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    quick: { type: 'boolean', default: false },
    minutes: { type: 'string' },
    'sample-seconds': { type: 'string' },
    tasks: { type: 'string' },
    'no-console': { type: 'boolean', default: false },
    'round-seconds': { type: 'string' },
  },
});
const quick = opts.quick;
const minutes = Number(opts.minutes ?? (quick ? 1 : 10));
const sampleSeconds = Number(opts['sample-seconds'] ?? (quick ? 5 : 30));
const scheduleSize = Number(opts.tasks ?? 10);
const withConsole = !opts['no-console'];
// The terminal takes one wake per 5 s: a round a little longer than that keeps every wake (a
// shorter one, for a quicker look, has the extra wakes refused, which is work too).
const roundMs = Number(opts['round-seconds'] ?? 5.1) * 1000;
// A console open and close every this many rounds (about once a minute).
const consoleEvery = 12;
// The first fifth of the run is the warm-up (caches, the allocator's first arenas, the once-only
// record filling up): the slope after it is the one that tells.
const warmUpFraction = 0.2;
const replyMs = 20000;

process.env.WOL_TERMINAL_BIN ??= resolve(here, '../build-bench/wol-terminal');
const scratch = mkdtempSync(join(os.tmpdir(), 'wol-bench-'));
process.env.TMPDIR = scratch;
const { connectedTerminal } = await import('../tests/e2e/lib/gateway.mjs');
const { openCommand, sshConfig } = await import('../tests/e2e/lib/console.mjs');
const { startSshd } = await import('../tests/e2e/lib/sshd.mjs');

const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));
const say = (text) => process.stderr.write(`== ${text}\n`);

// ---- What /proc tells --------------------------------------------------------------------------

const field = (text, key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1]);
function memorySample(pid, at) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    at,
    rssAnonKB: field(status, 'RssAnon'),
    rssKB: field(status, 'VmRSS'),
    threads: field(status, 'Threads'),
  };
}

// The slope of the least-squares line through (hours, kB), in kB/h; NaN for fewer than 3 points.
function slopeKBPerHour(samples, key) {
  if (samples.length < 3) return NaN;
  const xs = samples.map((s) => s.at / 3600e3);
  const ys = samples.map((s) => s[key]);
  const mx = xs.reduce((a, x) => a + x, 0) / xs.length;
  const my = ys.reduce((a, y) => a + y, 0) / ys.length;
  let sxy = 0;
  let sxx = 0;
  for (let i = 0; i < xs.length; i++) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) ** 2;
  }
  return sxx === 0 ? NaN : sxy / sxx;
}

// ---- The web side ------------------------------------------------------------------------------

// Counts the replies and keeps the console down messages, each waited on by a predicate.
async function webSide(brokerPort) {
  const client = await mqtt.connectAsync(`ws://127.0.0.1:${brokerPort}/mqtt`, { clientId: 'bench-creep' });
  const side = { client, replies: 0, downs: [], waiters: new Set() };
  side.poke = () => {
    for (const w of side.waiters) {
      if (w.check()) {
        side.waiters.delete(w);
        w.resolve(true);
      }
    }
  };
  side.until = (check, ms) =>
    new Promise((resolve) => {
      const w = { check, resolve };
      setTimeout(() => {
        side.waiters.delete(w);
        resolve(false);
      }, ms);
      side.waiters.add(w);
      side.poke();
    });
  client.on('message', (topic, payload) => {
    if (topic === 'wol/demo/Re') side.replies += 1;
    else {
      try {
        side.downs.push(JSON.parse(payload.toString()));
      } catch {
        return;
      }
      // Only the newest few matter: the consoles are sequential.
      if (side.downs.length > 200) side.downs.splice(0, 100);
    }
    side.poke();
  });
  await client.subscribeAsync(['wol/demo/Re', 'wol/demo/Ssh/+/Down'], { qos: 0 });
  return side;
}

// ---- One round ---------------------------------------------------------------------------------

const pad2 = (n) => String(n).padStart(2, '0');
const hex2 = (n) => pad2((n & 255).toString(16));
const wakeMac = (i) => `02:00:5e:30:00:${hex2(i % 16)}`;
const taskMac = (id) => `02:00:5e:31:${hex2(id >> 8)}:${hex2(id)}`;

// A daily task due in 20 hours: nothing falls due during the run.
function dailyTask(id) {
  const due = new Date(Date.now() + 20 * 3600e3);
  return {
    id,
    mac: taskMac(id),
    showname: `pc-${id}`,
    type: 'daily',
    run_time: `${pad2(due.getUTCHours())}:${pad2(due.getUTCMinutes())}`,
    dueIn: 20 * 3600,
  };
}

// Sends a command and waits for its reply; false when none came in time.
async function commandAnswered(sim, web, command) {
  const want = web.replies + 1;
  await sim.command(command);
  return web.until(() => web.replies >= want, replyMs);
}

// Opens a console on `sshd` and closes it again once it is open; false when either did not happen.
async function consoleRound(sim, web, sshd) {
  const cmd = openCommand(sshd, {});
  const mine = (check) => () => web.downs.some((d) => d.sid === cmd.sid && check(d));
  await sim.command(cmd);
  if (
    !(await web.until(
      mine((d) => d.opened || d.closed),
      replyMs,
    ))
  )
    return false;
  const opened = web.downs.find((d) => d.sid === cmd.sid && d.opened);
  if (!opened) return false;
  web.client.publish(`wol/demo/Ssh/${cmd.sid}/Up`, JSON.stringify({ sid: cmd.sid, skey: opened.skey, close: 1 }), {
    qos: 1,
  });
  return web.until(
    mine((d) => d.closed),
    replyMs,
  );
}

// ---- The run -----------------------------------------------------------------------------------

function report(r) {
  const lines = [];
  lines.push(
    `wol-terminal's memory over ${minutes} min of mixed commands (${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC)${quick ? ' (quick run: rough figures)' : ''}`,
  );
  const arenas = process.env.MALLOC_ARENA_MAX ? `; MALLOC_ARENA_MAX=${process.env.MALLOC_ARENA_MAX}` : '';
  lines.push(`  ${process.env.WOL_TERMINAL_BIN}; Linux ${os.release()}, ${os.cpus().length} cores${arenas}`);
  lines.push(
    `  ${r.rounds} rounds of ${roundMs / 1000} s: ${r.commands} commands (${r.unanswered} without a reply), ` +
      `${r.consoles} console opens and closes${r.consolesFailed ? ` (${r.consolesFailed} failed)` : ''}, ` +
      `${r.packets} magic packets; schedule held at ${scheduleSize} tasks`,
  );
  lines.push('');
  const first = r.samples[0];
  const last = r.samples.at(-1);
  const after = r.samples.filter((s) => s.at >= r.warmUpMs);
  const half = r.samples.filter((s) => s.at >= r.samples.at(-1).at / 2);
  lines.push(
    columns([
      ['', 'RssAnon', 'VmRSS'],
      ['first sample, kB', number(first.rssAnonKB, 0), number(first.rssKB, 0)],
      ['last sample, kB', number(last.rssAnonKB, 0), number(last.rssKB, 0)],
      [
        'slope, whole run, kB/h',
        number(slopeKBPerHour(r.samples, 'rssAnonKB'), 1),
        number(slopeKBPerHour(r.samples, 'rssKB'), 1),
      ],
      [
        `slope after the warm-up (${Math.round(r.warmUpMs / 60e3)} min), kB/h`,
        number(slopeKBPerHour(after, 'rssAnonKB'), 1),
        number(slopeKBPerHour(after, 'rssKB'), 1),
      ],
      [
        'slope, second half, kB/h',
        number(slopeKBPerHour(half, 'rssAnonKB'), 1),
        number(slopeKBPerHour(half, 'rssKB'), 1),
      ],
      [
        'growth after the warm-up per 1,000 commands, kB',
        number(((last.rssAnonKB - (after[0] ?? last).rssAnonKB) / Math.max(1, r.commandsAfterWarmUp)) * 1000, 2),
        '',
      ],
    ]),
  );
  lines.push(`  threads: ${first.threads} at the first sample, ${last.threads} at the last`);
  lines.push('');
  lines.push(`RssAnon, kB, every ${Math.max(1, Math.round(r.samples.length / 12))}th sample of ${r.samples.length}:`);
  const step = Math.max(1, Math.round(r.samples.length / 12));
  const shown = r.samples.filter((_, i) => i % step === 0 || i === r.samples.length - 1);
  lines.push(`  ${shown.map((s) => `${(s.at / 60e3).toFixed(1)} min ${s.rssAnonKB}`).join(', ')}`);
  lines.push('');
  lines.push(`\
RssAnon: the anonymous resident memory (/proc/PID/status: heap, arenas, stacks), sampled every
  ${sampleSeconds} s from the end of the start-up reconciliation on. Slope: of the least-squares line
  through the samples. A round: a wake for one of 16 MACs, an information upload, a daily task
  added and the oldest removed (each command's reply awaited), and every ${consoleEvery}th round a
  console opened on the ssh server and closed.`);
  return lines.join('\n');
}

let sshd;
let g;
let web;
let udp;
try {
  const startedAt = Date.now();
  udp = createSocket('udp4');
  let packets = 0;
  udp.on('message', () => {
    packets += 1;
  });
  await new Promise((r) => udp.bind(0, '127.0.0.1', r));
  if (withConsole) sshd = await startSshd();
  g = await connectedTerminal({
    args: ['-i', 'lo', '-b', '127.0.0.1', '-p', String(udp.address().port)],
    config: sshd ? sshConfig(sshd) : {},
  });
  await g.run.waitFor(/\[定时任务\] 启动对账完成/, 60000, 'stderr');
  web = await webSide(g.sim.brokerPort);
  const pid = g.run.child.pid;

  say(`schedule of ${scheduleSize} tasks`);
  let oldest = 1;
  let nextId = 1;
  let commands = 0;
  let unanswered = 0;
  for (; nextId <= scheduleSize; nextId++) {
    commands += 1;
    if (!(await commandAnswered(g.sim, web, { code: 100020, task: dailyTask(nextId) }))) unanswered += 1;
  }

  say(`${minutes} min of mixed commands, RssAnon every ${sampleSeconds} s`);
  const from = Date.now();
  const untilMs = minutes * 60e3;
  const warmUpMs = untilMs * warmUpFraction;
  const samples = [memorySample(pid, 0)];
  let commandsAtWarmUp;
  const sampler = setInterval(() => {
    const at = Date.now() - from;
    samples.push(memorySample(pid, at));
    if (at >= warmUpMs) commandsAtWarmUp ??= commands;
  }, sampleSeconds * 1000);
  let rounds = 0;
  let consoles = 0;
  let consolesFailed = 0;
  const send = async (command) => {
    commands += 1;
    if (!(await commandAnswered(g.sim, web, command))) unanswered += 1;
  };
  try {
    while (Date.now() - from < untilMs) {
      const roundStart = Date.now();
      await send({ code: 100001, mac: wakeMac(rounds) });
      await send({ code: 100002 });
      await send({ code: 100020, task: dailyTask(nextId++) });
      await send({ code: 100021, taskId: oldest++ });
      if (sshd && rounds % consoleEvery === consoleEvery - 1) {
        consoles += 1;
        if (!(await consoleRound(g.sim, web, sshd))) consolesFailed += 1;
      }
      rounds += 1;
      if (rounds % 60 === 0) say(`${Math.round((Date.now() - from) / 60e3)} min, ${commands} commands`);
      await sleep(roundStart + roundMs - Date.now());
    }
  } finally {
    clearInterval(sampler);
  }
  samples.push(memorySample(pid, Date.now() - from));
  say(`done in ${Math.round((Date.now() - startedAt) / 1000)} s`);
  process.stdout.write(
    `${report({
      samples,
      rounds,
      commands,
      unanswered,
      consoles,
      consolesFailed,
      packets,
      warmUpMs,
      commandsAfterWarmUp: commands - (commandsAtWarmUp ?? commands),
    })}\n`,
  );
} finally {
  await web?.client.endAsync(true);
  await g?.cleanup();
  await sshd?.stop();
  udp?.close();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit();
