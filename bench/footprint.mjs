// What the terminal costs while it waits, how fast it starts, stops, wakes and replies, and how its
// schedule scales, beside two short scripts doing the same subscribe-and-wake job on the same
// broker (bench/baselines/). Run by hand through bench/run.sh, which builds the optimised binary and
// installs what this needs; directly:
//
//   node bench/footprint.mjs [--quick] [--samples N] [--idle SECONDS] [--sustained SECONDS]
//
// with WOL_TERMINAL_BIN naming the terminal (default build-bench/wol-terminal) and WOL_BENCH_PYTHON
// the Python that has paho-mqtt (default /usr/bin/python3). Progress goes to stderr, the table to
// stdout.
//
// Everything runs on 127.0.0.1: the local cloud service with its broker, one program at a time, a
// UDP listener for that program's magic packets, and a subscriber of the benchmark's own on the
// command and reply topics, whose arrival times are the "echo" the latencies start from.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { Worker } from 'node:worker_threads';
import mqtt from 'mqtt';
import { columns, median, memoryOf, number, p90 } from './figures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    quick: { type: 'boolean', default: false },
    samples: { type: 'string' },
    idle: { type: 'string' },
    sustained: { type: 'string' },
  },
});
const quick = opts.quick;
const samples = Number(opts.samples ?? (quick ? 3 : 30));
// Long enough to meet the terminal's slow timers (a report-queue pass was due every 30 s).
const idleSeconds = Number(opts.idle ?? (quick ? 4 : 300));
// Signed commands at a steady rate, long enough for the once-only record to hold five minutes'.
const sustainedSeconds = Number(opts.sustained ?? (quick ? 20 : 300));
const sustainedRate = 50;
// The start-up's processor-load sample takes a second: stops during it, and during an upload's.
const earlyStops = quick ? 1 : 3;
const starts = quick ? 1 : 3;
const scheduleSizes = [0, 1000, 10000, 100000];
// Tasks due in the same second.
const sameSecondTasks = 60;
const scheduleIdleSeconds = quick ? 2 : 10;
const changes = quick ? 2 : 5;
// Seconds of quiet before an idle window.
const settleSeconds = quick ? 1 : 2;
const python = process.env.WOL_BENCH_PYTHON ?? '/usr/bin/python3';
// The terminal takes one wake per 5 s, so wake commands go 5.1 s apart, to every program alike: a
// command after some quiet meets cold caches, and back to back ones would favour the scripts.
const wakeSpacingMs = 5100;

process.env.WOL_TERMINAL_BIN ??= resolve(here, '../build-bench/wol-terminal');
// Every scratch directory (the service's settings, the terminal's folder) goes under this one.
const scratch = mkdtempSync(join(os.tmpdir(), 'wol-bench-'));
process.env.TMPDIR = scratch;
const { startCloudsim } = await import('../tests/e2e/lib/cloudsim.mjs');
const { killAll, scratchTerminal, startTerminal, startupReconciled, waitUntil } =
  await import('../tests/e2e/lib/terminal.mjs');

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));
const say = (text) => process.stderr.write(`== ${text}\n`);

let sim;
let watcher;
let cleaning;
function cleanup() {
  cleaning ??= (async () => {
    killAll();
    watcher?.end(true);
    // The service may have gone already (Ctrl+C reaches it too).
    if (sim) await Promise.race([sim.stop(), sleep(2000)]);
    rmSync(scratch, { recursive: true, force: true });
  })();
  return cleaning;
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    process.stderr.write(`\n== ${signal}: cleaning up\n`);
    cleanup().then(() => process.exit(130));
  });
}

// ---- What /proc tells about a process ---------------------------------------------------------

const clockTicks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const read = (path) => readFileSync(path, 'utf8');
const field = (text, key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1]);

// Each thread's context switches (each one a wake-up: it ran after it had slept or was
// preempted), its run time in ns and where in the kernel it waits.
function threadsOf(pid) {
  const threads = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const status = read(`${dir}/status`);
      threads.set(tid, {
        name: read(`${dir}/comm`).trim(),
        wchan: read(`${dir}/wchan`).trim(),
        switches: field(status, 'voluntary_ctxt_switches') + field(status, 'nonvoluntary_ctxt_switches'),
        ns: Number(read(`${dir}/schedstat`).split(' ')[0]),
      });
    } catch {
      // the thread ended meanwhile
    }
  }
  return threads;
}

// Bytes the process has handed to write calls (/proc/PID/io wchar): files, log lines, sockets.
const writtenBytes = (pid) => field(read(`/proc/${pid}/io`), 'wchar');

// Run time of every thread of the process now, in ns (/proc/PID/task/*/schedstat).
const cpuNs = (pid) => [...threadsOf(pid).values()].reduce((a, t) => a + t.ns, 0);

// utime + stime of the whole process, in clock ticks.
function processTicks(pid) {
  const stat = read(`/proc/${pid}/stat`);
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(rest[11]) + Number(rest[12]);
}

// Watches `pid` doing nothing for `seconds`.
async function idleWindow(pid, seconds) {
  const before = threadsOf(pid);
  const ticksBefore = processTicks(pid);
  const from = now();
  await sleep(seconds * 1000);
  const after = threadsOf(pid);
  const ticks = processTicks(pid) - ticksBefore;
  const span = (now() - from) / 1000;
  const threads = [...after].map(([tid, t]) => ({
    tid,
    name: t.name,
    wchan: t.wchan,
    wakeups: (t.switches - (before.get(tid)?.switches ?? 0)) / span,
    cpu: (t.ns - (before.get(tid)?.ns ?? 0)) / 1e7 / span,
  }));
  const sum = (key, list = threads) => list.reduce((a, t) => a + t[key], 0);
  // A broker client library's threads (Paho's MQTTAsync_*, in builds before the own client);
  // every other thread, the own client's event loop included, is the terminal's own.
  const own = threads.filter((t) => !t.name.startsWith('MQTTAsync'));
  return {
    threads,
    wakeups: sum('wakeups'),
    ownWakeups: sum('wakeups', own),
    cpu: sum('cpu'),
    tickCpu: (ticks / clockTicks / span) * 100,
    vanished: [...before.keys()].filter((tid) => !after.has(tid)).length,
  };
}

// ---- The benchmark's own subscriber and UDP listener ------------------------------------------

const waiters = new Set();
// Called with every message's topic, arrival time and payload while set.
let recorder = null;
// Resolves to the arrival time of the next message on `topic` (every topic under it when it ends
// with "/") whose parsed payload passes `match`.
function nextMessage(topic, match = () => true, ms = 10000) {
  return new Promise((resolve, reject) => {
    const w = { topic, match };
    const timer = setTimeout(() => {
      waiters.delete(w);
      reject(new Error(`nothing on ${topic} within ${ms} ms`));
    }, ms);
    w.resolve = (at) => {
      clearTimeout(timer);
      resolve(at);
    };
    waiters.add(w);
  });
}
function onMessage(topic, payload) {
  const at = now();
  let msg;
  try {
    msg = JSON.parse(payload.toString());
  } catch {
    return;
  }
  recorder?.(topic, at, msg);
  for (const w of waiters) {
    const onTopic = w.topic.endsWith('/') ? topic.startsWith(w.topic) : topic === w.topic;
    if (onTopic && w.match(msg)) {
      waiters.delete(w);
      w.resolve(at);
    }
  }
}

// The packets are timed on a thread of their own: the main thread also reads what the programs
// print, and a packet that arrives while it does so would be timed late. That thread tells the
// monotonic clock's time; the offset turns it into now()'s.
async function udpListener() {
  const offset = now() - Number(process.hrtime.bigint()) / 1e6;
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const sock = require('node:dgram').createSocket('udp4');
     sock.on('message', (msg) => {
       const at = Number(process.hrtime.bigint()) / 1e6;
       parentPort.postMessage({ at, mac: msg.subarray(6, 12).toString('hex') });
     });
     sock.bind(0, '127.0.0.1', () => parentPort.postMessage({ port: sock.address().port }));`,
    { eval: true },
  );
  const arrivals = new Map(); // the packet's MAC in hex -> arrival times
  const port = await new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.on('message', (m) => {
      if (m.port) return resolve(m.port);
      if (!arrivals.has(m.mac)) arrivals.set(m.mac, []);
      arrivals.get(m.mac).push(m.at + offset);
    });
  });
  return {
    port,
    timesOf: (mac) => arrivals.get(mac.replace(/:/g, '')) ?? [],
    close: () => worker.terminate(),
  };
}

// ---- The three programs -----------------------------------------------------------------------

const brokerAt = async (match, since) => (await sim.mqtt()).find((m) => m.at >= since && match(m))?.at;

function theTerminal(t) {
  return {
    name: 'wol-terminal',
    // Without TZ, as the terminal runs on a user's PC.
    start: (udpPort) =>
      startTerminal(t.bin, ['-i', 'lo', '-b', '127.0.0.1', '-p', String(udpPort)], {
        cwd: t.dir,
        env: { SSL_CERT_FILE: sim.ca, TZ: undefined },
      }),
    // The broker takes its retained online status after it has subscribed.
    online: (match, ms) => nextMessage('wol/demo/Status/', match, ms),
    async ready(run, since, online) {
      await online;
      await run.waitFor(startupReconciled, 60000, 'stderr');
      return brokerAt(
        (m) => m.topic?.startsWith('wol/demo/Status/') && m.retain && JSON.parse(m.payload).status === 1,
        since,
      );
    },
  };
}

function aScript(name, command, script, clientId) {
  return {
    name,
    start: (udpPort) =>
      startTerminal(command, [resolve(here, 'baselines', script), String(sim.brokerPort), String(udpPort), sim.ca], {
        cwd: scratch,
      }),
    online: () => null,
    async ready(run, since) {
      await run.waitFor(/^subscribed$/m, 20000, 'stdout');
      return brokerAt((m) => m.subscribe === 'wol/demo' && m.client === clientId, since);
    },
  };
}

// Starts `program`, waits until it hears its commands; resolves to the run and the milliseconds
// from the spawn to the broker's record of it (online status or subscription).
async function startProgram(program, udpPort) {
  // The retained status the subscription replays is an old one; only one published from now counts.
  const online = program.online?.((m) => m.status === 1, 60000);
  online?.catch(() => {});
  const since = Date.now();
  const run = program.start(udpPort);
  const at = await program.ready(run, since, online);
  return { run, startMs: at - since };
}

async function stopProgram(run) {
  const ms = await run.stopWithin('SIGTERM', 10000);
  if (ms === Infinity) {
    run.child.kill('SIGKILL');
    await run.exited;
  }
  return ms;
}

// Stops the terminal; resolves to the milliseconds from SIGTERM to its end and whether the broker
// had its own offline status (not the will, which comes only after the connection is gone)
// by the time it ended.
async function stopTerminal(run) {
  const since = Date.now();
  const ms = await stopProgram(run);
  const offlineAt = await brokerAt(
    (m) => m.topic?.startsWith('wol/demo/Status/') && JSON.parse(m.payload).status === 0,
    since,
  );
  return { ms, offline: offlineAt !== undefined && offlineAt <= run.exitAt };
}

// Wake commands, one at a time: command → first and eleventh packet; then a wake without a MAC,
// which every program answers at once, for the reply's time beyond the command's echo.
async function wakeSamples(udp) {
  const first = [];
  const eleventh = [];
  const reply = [];
  let missed = 0;
  for (let i = 0; i < samples; i++) {
    const mac = `02:00:5e:10:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}`;
    const echo = nextMessage('wol/demo', (c) => c.code === 100001 && c.mac === mac);
    const answered = nextMessage('wol/demo/Re');
    answered.catch(() => {});
    await sim.command({ code: 100001, mac });
    const echoAt = await echo;
    try {
      await waitUntil(() => udp.timesOf(mac).length >= 11, 5000, 'eleven packets');
      await answered;
      const times = udp.timesOf(mac);
      first.push(times[0] - echoAt);
      eleventh.push(times[10] - echoAt);
    } catch {
      missed += 1;
    }
    const bare = nextMessage('wol/demo', (c) => c.code === 100001 && c.mac === '');
    const refused = nextMessage('wol/demo/Re');
    await sim.command({ code: 100001, mac: '' });
    reply.push((await refused) - (await bare));
    await sleep(echoAt + wakeSpacingMs - now());
  }
  return { first, eleventh, reply, missed };
}

// Wake commands without a MAC (each answered at once, the terminal's once-only record noting
// every one) at `sustainedRate` a second for `sustainedSeconds`, on a program of its own start:
// CPU, data written and replies in each fifth of the run. Replies come in the commands' order,
// so the n-th reply answers the n-th command.
async function sustained(program, udp) {
  say(`${program.name}: ${sustainedRate} commands/s for ${sustainedSeconds} s`);
  const { run } = await startProgram(program, udp.port);
  const pid = run.child.pid;
  const echoes = [];
  const replies = [];
  recorder = (topic, at, msg) => {
    if (topic === 'wol/demo' && msg.code === 100001 && msg.mac === '') echoes.push(at);
    else if (topic === 'wol/demo/Re') replies.push(at);
  };
  const windows = [];
  const windowMs = (sustainedSeconds * 1000) / 5;
  const total = sustainedSeconds * sustainedRate;
  const sent = [];
  try {
    const from = now();
    let mark = { at: from, cpu: cpuNs(pid), written: writtenBytes(pid), commands: 0 };
    for (let i = 0; i < total; i++) {
      await sleep(from + (i * 1000) / sustainedRate - now());
      sent.push(sim.command({ code: 100001, mac: '' }));
      if (now() - mark.at >= windowMs || i === total - 1) {
        const next = { at: now(), cpu: cpuNs(pid), written: writtenBytes(pid), commands: i + 1 };
        windows.push({ from: mark, to: next });
        mark = next;
      }
    }
    await Promise.all(sent);
    await waitUntil(() => replies.length >= total, 20000, `${total} replies`).catch(() => {});
  } finally {
    recorder = null;
    await stopProgram(run);
  }
  const latencies = replies.slice(0, echoes.length).map((at, i) => at - echoes[i]);
  return windows.map(({ from, to }) => {
    const n = to.commands - from.commands;
    const answered = latencies.slice(from.commands, to.commands);
    return {
      cpuMs: (to.cpu - from.cpu) / 1e6 / n,
      writtenBytes: (to.written - from.written) / n,
      replyMs: median(answered),
      replyP90: p90(answered),
      missing: n - answered.length,
    };
  });
}

// SIGTERM 100 ms after the spawn (the terminal is then in its start-up's load sample) and, for
// the terminal, 250 ms after an upload command (in that command's sample): to the process's end.
async function earlyStopMs(program, udp) {
  const duringStart = [];
  const duringUpload = [];
  for (let i = 0; i < earlyStops; i++) {
    const run = program.start(udp.port);
    await sleep(100);
    duringStart.push(await stopProgram(run));
    if (program.name !== 'wol-terminal') continue;
    const { run: online } = await startProgram(program, udp.port);
    await sim.command({ code: 100002 });
    await sleep(250);
    duringUpload.push(await stopProgram(online));
  }
  return { duringStart, duringUpload };
}

async function measure(program) {
  const udp = await udpListener();
  try {
    if (!quick) {
      // The first start reads the program and its libraries from disk, and the terminal enrols.
      say(`${program.name}: warm-up start and stop`);
      await stopProgram((await startProgram(program, udp.port)).run);
    }
    const startMs = [];
    const stopMs = [];
    const main = await startProgram(program, udp.port);
    startMs.push(main.startMs);
    say(`${program.name}: ${samples} wake commands, ${(wakeSpacingMs / 1000).toFixed(1)} s apart`);
    const wakes = await wakeSamples(udp);
    // The idle window comes after the work: Node's garbage collector tidies up some seconds after
    // a start, which is no steady state.
    await sleep(settleSeconds * 1000);
    say(`${program.name}: idle for ${idleSeconds} s`);
    const idle = await idleWindow(main.run.child.pid, idleSeconds);
    const memory = memoryOf(main.run.child.pid);
    // The terminal's stops count its offline status delivered before the end.
    let offline = 0;
    const stop = async (run) => {
      if (program.name !== 'wol-terminal') return stopProgram(run);
      const s = await stopTerminal(run);
      offline += s.offline ? 1 : 0;
      return s.ms;
    };
    stopMs.push(await stop(main.run));
    for (let i = 1; i < starts; i++) {
      say(`${program.name}: start and stop ${i + 1} of ${starts}`);
      const again = await startProgram(program, udp.port);
      startMs.push(again.startMs);
      await sleep(500);
      stopMs.push(await stop(again.run));
    }
    say(`${program.name}: stops during the load sample`);
    const early = await earlyStopMs(program, udp);
    const load = await sustained(program, udp);
    return { name: program.name, idle, memory, wakes, startMs, stopMs, offline, early, load };
  } finally {
    udp.close();
  }
}

// ---- The schedule at a size -------------------------------------------------------------------

const pad2 = (n) => String(n).padStart(2, '0');
const taskMac = (i) => `02:00:5e:20:${pad2(((i >> 8) & 255).toString(16))}:${pad2((i & 255).toString(16))}`;

// The service's list and the local file hold the same `n` daily tasks, due in 20 hours, so
// nothing falls due during the run and the start-up reconciliation finds nothing to change.
async function scheduleAt(t, program, n) {
  const dueIn = 20 * 3600;
  const due = new Date(Date.now() + dueIn * 1000);
  const daily = (id) => ({
    id,
    mac: taskMac(id),
    showname: `pc-${id}`,
    type: 'daily',
    run_time: `${pad2(due.getUTCHours())}:${pad2(due.getUTCMinutes())}`,
    dueIn,
  });
  const served = await sim.setTasks(Array.from({ length: n }, (_, i) => daily(i + 1)));
  const tasks = served.map(({ status, acked, ...task }) => ({ ...task, enabled: status === 1 }));
  writeFileSync(join(t.dir, 'tasks_local.json'), JSON.stringify({ version: 1, synced_at: '', tasks }, null, 2));
  rmSync(join(t.dir, 'tasks_local.json.pending'), { force: true });

  say(`wol-terminal: schedule of ${n} tasks`);
  const udp = await udpListener();
  const online = program.online((m) => m.status === 1, 60000);
  online.catch(() => {});
  const since = now();
  const sinceWall = Date.now();
  const run = program.start(udp.port);
  // Timed as the line arrives, not by polling the output.
  const loaded = new Promise((r, j) => {
    let text = '';
    const want = `[定时任务] 已加载本地调度表：${n} 条\n`;
    const timer = setTimeout(() => j(new Error(`no "${want.trim()}" within 60 s:\n${text}`)), 60000);
    const onData = (d) => {
      text += d;
      if (text.includes(want)) {
        clearTimeout(timer);
        run.child.stderr.off('data', onData);
        r(now());
      }
    };
    run.child.stderr.on('data', onData);
  });
  try {
    const loadMs = (await loaded) - since;
    await program.ready(run, sinceWall, online);
    const reconciledMs = now() - since;
    await sleep(settleSeconds * 1000);
    const { rssMB } = memoryOf(run.child.pid);
    const idle = await idleWindow(run.child.pid, scheduleIdleSeconds);
    const changeMs = [];
    for (let k = 1; k <= changes; k++) {
      const id = n + k;
      const echo = nextMessage('wol/demo', (c) => c.code === 100020 && c.task?.id === id);
      const answered = nextMessage('wol/demo/Re', () => true, 20000);
      await sim.command({ code: 100020, task: daily(id) });
      changeMs.push((await answered) - (await echo));
      await sleep(200);
    }
    const rssAfterMB = memoryOf(run.child.pid).rssMB;
    await stopProgram(run);
    return { n, loadMs, reconciledMs, rssMB, rssAfterMB, cpu: idle.cpu, changeMs };
  } finally {
    udp.close();
  }
}

// ---- Tasks due in the same second --------------------------------------------------------------

// `sameSecondTasks` once tasks of the service's list, all due at one second a while after the
// start: from the due time to each MAC's eleventh packet.
async function sameSecond(t, program) {
  say(`wol-terminal: ${sameSecondTasks} tasks due in the same second`);
  const dueSeconds = Math.floor(Date.now() / 1000) + 15;
  const tasks = Array.from({ length: sameSecondTasks }, (_, i) => ({
    id: i + 1,
    mac: taskMac(i + 1),
    showname: `pc-${i + 1}`,
    type: 'once',
    next_run_ts: dueSeconds,
  }));
  await sim.setTasks(tasks);
  rmSync(join(t.dir, 'tasks_local.json'), { force: true });
  rmSync(join(t.dir, 'tasks_local.json.pending'), { force: true });
  const udp = await udpListener();
  try {
    const { run } = await startProgram(program, udp.port);
    const eleventh = () => tasks.map((task) => udp.timesOf(task.mac)[10]);
    await waitUntil(() => eleventh().every((at) => at !== undefined), 30000, 'every eleventh packet').catch(() => {});
    await stopProgram(run);
    return eleventh().map((at) => (at === undefined ? NaN : at - dueSeconds * 1000));
  } finally {
    udp.close();
  }
}

// ---- The table --------------------------------------------------------------------------------

function ratio(a, b) {
  if (!Number.isFinite(a) || !Number.isFinite(b) || b === 0) return '—';
  const r = a / b;
  return `${r.toFixed(r >= 100 ? 0 : r >= 10 ? 1 : 2)}×`;
}
function versionOf(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '?';
  }
}

const NOTES = `\
Wake-ups: voluntary + nonvoluntary context switches of every thread (/proc/PID/task/*/status) over
  the idle window, which follows the wake commands; "own threads" leaves out a broker client
  library's MQTTAsync_* threads (builds before the own client; its loop thread counts as own).
Idle CPU: run time of every thread over the window (/proc/PID/task/*/schedstat, ns), in % of one
  core; the tick line is utime + stime from /proc/PID/stat, too coarse for short windows.
Start → online: spawn to the broker's record of the retained online status (terminal) or of the
  subscription (scripts). SIGTERM → exit: the signal to the process's end.
Command → packet: the command's arrival at the benchmark's own subscriber to the packet's at the
  UDP listener; commands 5.1 s apart for every program. Reply beyond the echo: a wake command
  without a MAC, which each program answers at once, from the command's arrival at that
  subscriber to the reply's.
Early stops: SIGTERM 100 ms after the spawn (the terminal is then in its start-up's one-second
  processor-load sample) and 250 ms after an upload command (in that command's sample), to the end.
Commands at 50/s: wake commands without a MAC, which each program answers at once (the terminal
  notes each in its once-only record first), from a start of their own; each figure over the
  first fifth of the run → the last fifth (their ratio in brackets); ×python/×node over the last
  fifth. CPU: run time of every thread (schedstat) per command. Data written: /proc/PID/io wchar
  (every write call: files, log lines, sockets) per command. Replies are paired with commands in
  order.
Schedule: load = spawn to "已加载本地调度表" (Δ: minus the figure at 0 tasks, which holds the
  start-up before the load); reconciled = spawn to the start-up reconciliation's line; change =
  a signed task command to its reply (store, file write, acknowledgement to the service); RSS
  after the start-up reconciliation, and after the changes.
Ratios: the terminal's figure over the script's; "—" where the script's is 0 or missing.`;

function report(results, schedule, due) {
  const [term, py, nd] = results;
  const row = (label, get, digits) => {
    const [a, b, c] = results.map(get);
    return [label, number(a, digits), number(b, digits), number(c, digits), ratio(a, b), ratio(a, c)];
  };
  const ownRow = [
    'idle wake-ups/s, own threads',
    number(term.idle.ownWakeups, 2),
    '',
    '',
    ratio(term.idle.ownWakeups, py.idle.wakeups),
    ratio(term.idle.ownWakeups, nd.idle.wakeups),
  ];
  const lines = [];
  lines.push(
    `wol-terminal beside two subscribe-and-wake scripts, one local broker (${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC)`,
  );
  lines.push(
    `  source ${versionOf('git', ['-C', resolve(here, '..'), 'describe', '--always', '--dirty'])}, ${process.env.WOL_TERMINAL_BIN}`,
  );
  lines.push(
    `  Linux ${os.release()}, ${os.cpus().length} cores; node ${process.version}, mqtt ${JSON.parse(read(resolve(here, 'node_modules/mqtt/package.json'))).version}; ` +
      `${versionOf(python, ['--version'])}, paho-mqtt ${versionOf(python, ['-c', 'import paho.mqtt; print(paho.mqtt.__version__)'])}`,
  );
  lines.push(
    `  idle window ${idleSeconds} s; ${samples} wake samples; ${starts} start/stop sample${starts > 1 ? 's' : ''}${quick ? ' (quick run: rough figures)' : ''}`,
  );
  lines.push('');
  lines.push(
    columns([
      ['', term.name, 'python', 'node', '×python', '×node'],
      row('idle wake-ups/s, whole process', (r) => r.idle.wakeups, 2),
      ownRow,
      row('idle CPU %', (r) => r.idle.cpu, 4),
      row('idle CPU % (utime+stime, 10 ms ticks)', (r) => r.idle.tickCpu, 3),
      row('Pss idle, MB', (r) => r.memory.pssMB, 1),
      row('RSS idle, MB', (r) => r.memory.rssMB, 1),
      row('threads at idle', (r) => r.idle.threads.length, 0),
      row(`start → online, ms (median of ${starts})`, (r) => median(r.startMs), 0),
      row(`SIGTERM → exit, ms (median of ${starts})`, (r) => median(r.stopMs), 0),
      row(`SIGTERM 100 ms after the start → exit, ms (median of ${earlyStops})`, (r) => median(r.early.duringStart), 0),
      [
        `SIGTERM 250 ms after an upload command → exit, ms (median of ${earlyStops})`,
        number(median(term.early.duringUpload), 0),
        '',
        '',
        '',
        '',
      ],
      row('command → 1st packet, ms, median', (r) => median(r.wakes.first), 2),
      row('command → 1st packet, ms, p90', (r) => p90(r.wakes.first), 2),
      row('command → 11th packet, ms, median', (r) => median(r.wakes.eleventh), 2),
      row('command → 11th packet, ms, p90', (r) => p90(r.wakes.eleventh), 2),
      row('reply beyond the echo, ms, median', (r) => median(r.wakes.reply), 2),
      row('reply beyond the echo, ms, p90', (r) => p90(r.wakes.reply), 2),
    ]),
  );
  lines.push(
    `  wol-terminal's stops with its offline status at the broker before the end: ${term.offline} of ${term.stopMs.length}`,
  );
  const missed = results.filter((r) => r.wakes.missed).map((r) => `${r.name} ${r.wakes.missed}`);
  if (missed.length) lines.push(`  wake samples without eleven packets and a reply (left out): ${missed.join(', ')}`);
  lines.push('');
  lines.push(`signed commands, ${sustainedRate}/s for ${sustainedSeconds} s: first fifth → last fifth (last/first)`);
  const fifths = (get, digits) => (r) => {
    const first = get(r.load[0]);
    const last = get(r.load[r.load.length - 1]);
    return `${number(first, digits)} → ${number(last, digits)} (${ratio(last, first)})`;
  };
  const loadRow = (label, get, digits) => {
    const last = (r) => get(r.load[r.load.length - 1]);
    return [label, ...results.map(fifths(get, digits)), ratio(last(term), last(py)), ratio(last(term), last(nd))];
  };
  lines.push(
    columns([
      ['', term.name, 'python', 'node', '×python', '×node'],
      loadRow('CPU per command, ms', (w) => w.cpuMs, 3),
      loadRow('reply beyond the echo, ms, median', (w) => w.replyMs, 2),
      loadRow('reply beyond the echo, ms, p90', (w) => w.replyP90, 2),
      loadRow('data written per command, bytes (wchar)', (w) => w.writtenBytes, 0),
    ]),
  );
  const unanswered = results
    .map((r) => [r.name, r.load.reduce((a, w) => a + w.missing, 0)])
    .filter(([, n]) => n > 0)
    .map(([name, n]) => `${name} ${n}`);
  if (unanswered.length) lines.push(`  commands without a reply: ${unanswered.join(', ')}`);
  lines.push('');
  lines.push('threads at idle: wake-ups/s, CPU %, where each waits');
  for (const r of results) {
    lines.push(`  ${r.name}${r.idle.vanished ? ` (${r.idle.vanished} thread(s) ended in the window)` : ''}`);
    lines.push(
      columns(
        r.idle.threads.map((t) => [t.tid, t.name, number(t.wakeups, 2), number(t.cpu, 4), t.wchan]),
        '    ',
        'rlrrl',
      ),
    );
  }
  lines.push('');
  lines.push(`schedule, wol-terminal alone (idle window ${scheduleIdleSeconds} s, change = median of ${changes})`);
  lines.push(
    columns(
      [
        [
          'tasks',
          'load, ms',
          'Δ load, ms',
          'reconciled, ms',
          'idle CPU %',
          '×python',
          '×node',
          'change, ms',
          'RSS, MB',
          '×python',
          '×node',
          'RSS after changes, MB',
        ],
        ...schedule.map((s) => [
          String(s.n),
          number(s.loadMs, 0),
          number(s.loadMs - schedule[0].loadMs, 0),
          number(s.reconciledMs, 0),
          number(s.cpu, 4),
          ratio(s.cpu, py.idle.cpu),
          ratio(s.cpu, nd.idle.cpu),
          number(median(s.changeMs), 1),
          number(s.rssMB, 1),
          ratio(s.rssMB, py.memory.rssMB),
          ratio(s.rssMB, nd.memory.rssMB),
          number(s.rssAfterMB, 1),
        ]),
      ],
      '  ',
    ),
  );
  lines.push(
    `  ${sameSecondTasks} tasks due in one second: due time → each MAC's 11th packet, ms: median ${number(median(due), 0)}, last ${number(Math.max(...due), 0)}`,
  );
  lines.push('');
  lines.push(NOTES);
  return lines.join('\n');
}

// ---- The run ----------------------------------------------------------------------------------

try {
  const startedAt = Date.now();
  sim = await startCloudsim();
  watcher = await mqtt.connectAsync(`ws://127.0.0.1:${sim.brokerPort}/mqtt`, { clientId: 'bench-watch' });
  watcher.on('message', onMessage);
  await watcher.subscribeAsync(['wol/demo', 'wol/demo/Re', 'wol/demo/Status/+'], { qos: 0 });

  const t = scratchTerminal();
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
  const terminal = theTerminal(t);
  const results = [];
  results.push(await measure(terminal));
  results.push(await measure(aScript('python', python, 'wake.py', 'bench-python')));
  results.push(await measure(aScript('node', process.execPath, 'wake.mjs', 'bench-node')));
  const schedule = [];
  for (const n of scheduleSizes) schedule.push(await scheduleAt(t, terminal, n));
  const due = await sameSecond(t, terminal);
  say(`done in ${Math.round((Date.now() - startedAt) / 1000)} s`);
  process.stdout.write(`${report(results, schedule, due)}\n`);
} finally {
  await cleanup();
}
// The helpers may leave a time-out or two running.
process.exit();
