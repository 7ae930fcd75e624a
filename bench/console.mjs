// The terminal as someone at the web page feels it: replies to commands sent at random times,
// console keystroke → echo (keys 200 ms apart, and bursts typed after a second of quiet) beside
// the broker's own round trip and a direct ssh pty echo on the same server, memory over many
// console opens and closes, and stops with the offline status delivered. Run by hand through
// bench/run.sh; directly:
//
//   node bench/console.mjs [--quick]
//
// with WOL_TERMINAL_BIN naming the terminal (default build-bench/wol-terminal). Progress goes to
// stderr, the table to stdout.
//
// Everything runs on 127.0.0.1: the local cloud service with its broker, a throw-away OpenSSH
// server, the terminal, and the web side: an MQTT client of the benchmark's own that subscribes
// to the command, reply and console down topics and publishes the keystrokes on the up topic, as
// the web page does. Every time below is taken at that client.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import mqtt from 'mqtt';
import { columns, max, median, memoryOf, number, p90 } from './figures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({ options: { quick: { type: 'boolean', default: false } } });
const quick = opts.quick;
const keys = quick ? 20 : 60;
const keySpacingMs = 200;
const bursts = quick ? 2 : 5;
const burstKeys = 50;
const quietMs = 1000;
const randomReplies = quick ? 8 : 30;
const consoleRounds = quick ? 30 : 100;
const consoleCompareRound = quick ? 10 : 20;
const stops = quick ? 3 : 10;

process.env.WOL_TERMINAL_BIN ??= resolve(here, '../build-bench/wol-terminal');
const scratch = mkdtempSync(join(os.tmpdir(), 'wol-bench-'));
process.env.TMPDIR = scratch;
const { connectedTerminal, waitOnline } = await import('../tests/e2e/lib/gateway.mjs');
const { openCommand, sshConfig } = await import('../tests/e2e/lib/console.mjs');
const { startSshd } = await import('../tests/e2e/lib/sshd.mjs');
const { startTerminal } = await import('../tests/e2e/lib/terminal.mjs');

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));
const say = (text) => process.stderr.write(`== ${text}\n`);

// What a terminal shows, without its control sequences.
const visible = (text) =>
  text
    .replace(/\x1b\][^\x07]*\x07/g, '')
    .replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, '')
    .replace(/\x1b[=>]/g, '')
    .replace(/\r/g, '');
// The shell's prompt at the end of what it printed.
const prompted = (text) => /[#$] $/.test(visible(text));

// ---- The web side -----------------------------------------------------------------------------

// Resolves once `check(at)` returns true for an event pushed to `list` (checked at once against
// what is there already), or rejects after `ms`.
function waitEvent(list, check, ms, what) {
  return new Promise((resolve, reject) => {
    const w = { check, resolve };
    const timer = setTimeout(() => {
      list.waiters.delete(w);
      reject(new Error(`nothing within ${ms} ms: ${what}`));
    }, ms);
    w.resolve = (v) => {
      clearTimeout(timer);
      resolve(v);
    };
    list.waiters.add(w);
    list.poke();
  });
}

// Events as they arrive, each { at, ... }, and the waits on them.
function eventLog() {
  const log = { items: [], waiters: new Set() };
  log.poke = () => {
    for (const w of log.waiters) {
      const hit = w.check(log.items);
      if (hit !== undefined && hit !== false) {
        log.waiters.delete(w);
        w.resolve(hit);
      }
    }
  };
  log.push = (item) => {
    log.items.push(item);
    log.poke();
  };
  return log;
}

async function webSide(brokerPort) {
  const client = await mqtt.connectAsync(`ws://127.0.0.1:${brokerPort}/mqtt`, { clientId: 'bench-web' });
  const messages = eventLog(); // commands and replies
  const downs = eventLog(); // console output and the sessions' other down messages
  const probes = eventLog(); // the round-trip probe's own messages
  client.on('message', (topic, payload) => {
    const at = now();
    if (topic === 'bench/rtt') {
      probes.push({ at, n: Number(payload.toString()) });
      return;
    }
    let msg;
    try {
      msg = JSON.parse(payload.toString());
    } catch {
      return;
    }
    if (topic.endsWith('/Down')) {
      const entry = { at, ...msg };
      if (msg.ch === 'o') entry.text = Buffer.from(msg.data, 'base64').toString('latin1');
      downs.push(entry);
    } else {
      messages.push({ at, topic, msg });
    }
  });
  await client.subscribeAsync(['wol/demo', 'wol/demo/Re', 'wol/demo/Ssh/+/Down', 'bench/rtt'], { qos: 0 });
  return { client, messages, downs, probes };
}

// ---- Replies to commands at random times ------------------------------------------------------

async function repliesAtRandom(web, sim) {
  say(`${randomReplies} commands at random times, 0.3–2.5 s apart`);
  const beyond = [];
  for (let i = 0; i < randomReplies; i++) {
    await sleep(300 + Math.random() * 2200);
    const from = web.messages.items.length;
    const after = (items) => items.slice(from);
    await sim.command({ code: 100001, mac: '' });
    const echo = await waitEvent(
      web.messages,
      (items) => after(items).find((m) => m.topic === 'wol/demo' && m.msg.code === 100001 && m.msg.mac === ''),
      10000,
      "the command's echo",
    );
    const reply = await waitEvent(
      web.messages,
      (items) => after(items).find((m) => m.topic === 'wol/demo/Re'),
      10000,
      'the reply',
    );
    beyond.push(reply.at - echo.at);
  }
  return beyond;
}

// ---- The broker's own round trip --------------------------------------------------------------

async function brokerRoundTrips(web) {
  say(`broker round trip: ${keys} publications ${keySpacingMs} ms apart`);
  const ms = [];
  for (let n = 0; n < keys; n++) {
    const sentAt = now();
    // The size of one keystroke's up message.
    web.client.publish('bench/rtt', String(n).padEnd(60, ' '), { qos: 1 });
    const got = await waitEvent(web.probes, (items) => items.find((p) => p.n === n), 5000, `probe ${n}`);
    ms.push(got.at - sentAt);
    await sleep(sentAt + keySpacingMs - now());
  }
  return ms;
}

// The broker's own time for a burst: `burstKeys` publications back to back, each after
// `quietMs` of quiet, until the last is back at the web side's subscription.
async function brokerBursts(web) {
  say(`broker round trip: ${bursts} bursts of ${burstKeys} publications`);
  const ms = [];
  let n = 1e6;
  for (let b = 0; b < bursts; b++) {
    await sleep(quietMs);
    const last = n + burstKeys - 1;
    const sentAt = now();
    for (let i = 0; i < burstKeys; i++) web.client.publish('bench/rtt', String(n++).padEnd(60, ' '), { qos: 1 });
    const got = await waitEvent(web.probes, (items) => items.find((p) => p.n === last), 10000, `probe ${last}`);
    ms.push(got.at - sentAt);
  }
  return ms;
}

// ---- Direct ssh pty echo ----------------------------------------------------------------------

async function directEchoes(sshd) {
  say(`direct ssh pty echo: ${keys} keys ${keySpacingMs} ms apart`);
  const keyFile = join(scratch, 'user_key');
  writeFileSync(keyFile, sshd.privateKeyText, { mode: 0o600 });
  const ssh = spawn(
    'ssh',
    [
      '-tt',
      '-i',
      keyFile,
      '-p',
      String(sshd.port),
      '-o',
      'StrictHostKeyChecking=no',
      '-o',
      'UserKnownHostsFile=/dev/null',
      '-o',
      'LogLevel=ERROR',
      '-o',
      'BatchMode=yes',
      `${sshd.user}@127.0.0.1`,
    ],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const out = eventLog();
  let all = '';
  ssh.stdout.on('data', (d) => {
    const at = now();
    all += d.toString('latin1');
    out.push({ at, text: d.toString('latin1') });
  });
  try {
    await waitEvent(out, () => prompted(all), 20000, "the direct shell's prompt");
    await sleep(500);
    return await typeKeys(
      (text) => ssh.stdin.write(text),
      out,
      (e, key) => e.text.includes(key),
    );
  } finally {
    ssh.stdin.end('\x15exit\n');
    await Promise.race([new Promise((r) => ssh.once('close', r)), sleep(3000)]);
    ssh.kill('SIGKILL');
  }
}

// An echo that has not come within this is counted as missing, and the typing goes on: the next
// keystroke may bring it.
const echoLimitMs = 3000;

// Types `keys` letters `keySpacingMs` apart through `send`; resolves to each one's time until
// an event of `log` that `echoes(event, key)` arrived (ms) and the number of echoes that did not
// come within `echoLimitMs` (missing). The line is cleared (Ctrl+U) at the end.
async function typeKeys(send, log, echoes) {
  const ms = [];
  let missing = 0;
  for (let i = 0; i < keys; i++) {
    const key = String.fromCharCode(97 + (i % 26));
    const from = log.items.length;
    const sentAt = now();
    send(key);
    try {
      const got = await waitEvent(
        log,
        (items) => items.slice(from).find((e) => echoes(e, key)),
        echoLimitMs,
        `the echo of key ${i}`,
      );
      ms.push(got.at - sentAt);
    } catch {
      missing += 1;
    }
    await sleep(sentAt + keySpacingMs - now());
  }
  send('\x15');
  await sleep(300);
  return Object.assign(ms, { missing });
}

// ---- Console sessions through the terminal ----------------------------------------------------

// Opens a session on `sshd` and waits for its shell's prompt; resolves to { sid, skey, type }.
async function openConsole(web, sim, sshd) {
  const cmd = openCommand(sshd, {});
  const from = web.downs.items.length;
  const mine = (items) => items.slice(from).filter((d) => d.sid === cmd.sid);
  await sim.command(cmd);
  const first = await waitEvent(
    web.downs,
    (items) => mine(items).find((d) => d.opened || d.closed),
    20000,
    'the session to open',
  );
  if (!first.opened) throw new Error(`the session did not open: ${first.reason}`);
  await waitEvent(
    web.downs,
    (items) =>
      prompted(
        mine(items)
          .map((d) => d.text ?? '')
          .join(''),
      ),
    20000,
    "the session's prompt",
  );
  const up = (fields) =>
    web.client.publish(`wol/demo/Ssh/${cmd.sid}/Up`, JSON.stringify({ sid: cmd.sid, skey: first.skey, ...fields }), {
      qos: 1,
    });
  return {
    sid: cmd.sid,
    type: (text) => up({ data: Buffer.from(text, 'latin1').toString('base64') }),
    async close() {
      const at = web.downs.items.length;
      up({ close: 1 });
      await waitEvent(
        web.downs,
        (items) => items.slice(at).find((d) => d.sid === cmd.sid && d.closed),
        20000,
        'the session to close',
      );
    },
  };
}

async function consoleEchoes(web, sim, sshd) {
  const s = await openConsole(web, sim, sshd);
  try {
    await sleep(500);
    say(`console keystroke → echo: ${keys} keys ${keySpacingMs} ms apart`);
    const spaced = await typeKeys(s.type, web.downs, (d, key) => d.sid === s.sid && d.text?.includes(key));
    say(`console: ${bursts} bursts of ${burstKeys} keys, each after ${quietMs} ms of quiet`);
    const first = [];
    const whole = [];
    let missing = 0;
    for (let b = 0; b < bursts; b++) {
      const burst = Array.from({ length: burstKeys }, (_, i) => String.fromCharCode(97 + ((b + i) % 26))).join('');
      await sleep(quietMs);
      const from = web.downs.items.length;
      const echoed = (items) => items.slice(from).filter((d) => d.sid === s.sid && d.text !== undefined);
      const sentAt = now();
      for (const key of burst) s.type(key);
      try {
        const firstEcho = await waitEvent(
          web.downs,
          (items) => echoed(items)[0],
          echoLimitMs,
          "the burst's first echo",
        );
        first.push(firstEcho.at - sentAt);
        const lastEcho = await waitEvent(
          web.downs,
          (items) => {
            const got = echoed(items);
            return visible(got.map((d) => d.text).join('')).includes(burst) && got.at(-1);
          },
          echoLimitMs,
          'the whole burst echoed',
        );
        whole.push(lastEcho.at - sentAt);
      } catch {
        missing += 1;
      }
      s.type('\x15');
      await sleep(300);
    }
    return { spaced, first, whole: Object.assign(whole, { missing }) };
  } finally {
    await s.close();
  }
}

async function consoleRoundsMemory(web, sim, sshd, pid) {
  say(`${consoleRounds} console opens and closes`);
  const at = {};
  for (let round = 1; round <= consoleRounds; round++) {
    const s = await openConsole(web, sim, sshd);
    await s.close();
    if (round === 1 || round === consoleCompareRound || round === consoleRounds) {
      // The session's thread ends just after its closed message.
      await sleep(300);
      at[round] = memoryOf(pid);
    }
  }
  return at;
}

// ---- Stops ------------------------------------------------------------------------------------

// Starts and stops the terminal `stops` times; resolves to each SIGTERM → exit and whether the
// broker had the terminal's own offline status (not the will, which comes only after the
// connection is gone) before the end.
async function stopSamples(g) {
  say(`${stops} starts and SIGTERM stops`);
  const ms = [];
  let offline = 0;
  for (let i = 0; i < stops; i++) {
    const since = Date.now();
    const run = startTerminal(g.t.bin, [], { cwd: g.t.dir, env: { SSL_CERT_FILE: g.sim.ca } });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    await waitOnline(g.sim, g.statusTopic, since);
    await sleep(500);
    const sentAt = Date.now();
    const took = await run.stopWithin('SIGTERM', 10000);
    if (took === Infinity) {
      run.child.kill('SIGKILL');
      await run.exited;
    }
    ms.push(took);
    const off = (await g.sim.mqtt()).find(
      (m) => m.topic === g.statusTopic && m.at >= sentAt && JSON.parse(m.payload).status === 0,
    );
    if (off && off.at <= run.exitAt) offline += 1;
  }
  return { ms, offline };
}

// ---- The table --------------------------------------------------------------------------------

function report(r) {
  const lines = [];
  const row = (label, xs, digits = 2) => [
    label,
    number(median(xs), digits),
    number(p90(xs), digits),
    number(max(xs), digits),
    String(xs.length),
  ];
  lines.push(
    `wol-terminal at the web page's side, one local broker and ssh server (${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC)${quick ? ' (quick run: rough figures)' : ''}`,
  );
  lines.push('');
  lines.push(
    columns([
      ['ms', 'median', 'p90', 'max', 'n'],
      row('reply beyond the echo, commands at random times', r.beyond),
      row('broker round trip (web side → its own subscription)', r.rtt),
      row(`broker round trip, ${burstKeys} back to back after ${quietMs / 1000} s of quiet: the last`, r.rttBurst),
      row(`direct ssh pty echo, keys ${keySpacingMs} ms apart`, r.direct),
      row(`console keystroke → echo, keys ${keySpacingMs} ms apart`, r.echo.spaced),
      row(`burst of ${burstKeys} keys after ${quietMs / 1000} s of quiet: first echo`, r.echo.first),
      row(`burst of ${burstKeys} keys after ${quietMs / 1000} s of quiet: whole burst`, r.echo.whole),
      row(
        `SIGTERM → exit (${r.stops.offline} of ${r.stops.ms.length} with the offline status at the broker first)`,
        r.stops.ms,
        0,
      ),
    ]),
  );
  const missing = [
    [`console keystroke echoes (${keys} keys)`, r.echo.spaced],
    [`whole bursts (${bursts})`, r.echo.whole],
    [`direct echoes (${keys} keys)`, r.direct],
  ]
    .filter(([, xs]) => xs.missing)
    .map(([what, xs]) => `${xs.missing} ${what}`);
  if (missing.length)
    lines.push(`  not within ${echoLimitMs / 1000} s (left out of the figures): ${missing.join(', ')}`);
  const bound = median(r.rtt) + median(r.direct) + 2;
  lines.push(
    `  keystroke → echo median ${number(median(r.echo.spaced), 2)} ms against broker round trip + direct echo + 2 ms = ${number(bound, 2)} ms`,
  );
  lines.push(
    `  whole burst median ${number(median(r.echo.whole), 2)} ms against the broker's own burst round trip ${number(median(r.rttBurst), 2)} ms`,
  );
  lines.push('');
  const mem = (round) => r.memory[round];
  lines.push(
    columns(
      [
        ['after console round', 'RSS, MB', 'Pss, MB', 'threads'],
        ...Object.keys(r.memory).map((round) => [
          String(round),
          number(mem(round).rssMB, 2),
          number(mem(round).pssMB, 2),
          String(mem(round).threads),
        ]),
      ],
      '  ',
    ),
  );
  lines.push(
    `  RSS after round ${consoleRounds} − after round ${consoleCompareRound}: ${number(mem(consoleRounds).rssMB - mem(consoleCompareRound).rssMB, 2)} MB`,
  );
  lines.push('');
  lines.push(`\
Reply beyond the echo: a wake command without a MAC, answered at once, sent after a random pause;
  from the command's arrival at the web side's subscription to the reply's.
Broker round trip: a QoS-1 publication of the web side's to its own subscription; for a burst,
  the keystrokes' number of them back to back, until the last is back. Direct echo: one letter
  written to an OpenSSH client (ssh -tt) on the same server until its echo comes back.
Keystroke → echo: one letter published (QoS 1) on the session's up topic until the first output
  message with it on the down topic. Burst: the letters published back to back; until the output
  that completes them.
Memory: the terminal's, each console round an open, the shell's prompt and a close.`);
  return lines.join('\n');
}

// ---- The run ----------------------------------------------------------------------------------

let sshd;
let g;
let web;
try {
  const startedAt = Date.now();
  sshd = await startSshd();
  g = await connectedTerminal({ config: sshConfig(sshd) });
  web = await webSide(g.sim.brokerPort);
  await sleep(1000);
  const result = {};
  result.beyond = await repliesAtRandom(web, g.sim);
  result.rtt = await brokerRoundTrips(web);
  result.rttBurst = await brokerBursts(web);
  result.direct = await directEchoes(sshd);
  result.echo = await consoleEchoes(web, g.sim, sshd);
  result.memory = await consoleRoundsMemory(web, g.sim, sshd, g.run.child.pid);
  await g.run.stopWithin('SIGTERM', 10000);
  result.stops = await stopSamples(g);
  say(`done in ${Math.round((Date.now() - startedAt) / 1000)} s`);
  process.stdout.write(`${report(result)}\n`);
} finally {
  await web?.client.endAsync(true);
  await g?.cleanup();
  await sshd?.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit();
