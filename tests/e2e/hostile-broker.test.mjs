// The real terminal in front of a broker that misbehaves on purpose (tests/e2e/lib/hostile-broker.mjs):
// a stop never waits on it, a flood cannot take the memory or the log, every end of a connection
// says why, and a handshake answer that breaks the rules fails the connection with its reason.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCloudsim } from './lib/cloudsim.mjs';
import { startHostileBroker } from './lib/hostile-broker.mjs';
import { endOf, literal, scratchTerminal, startTerminal, stoppedAtEnd, waitUntil } from './lib/terminal.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const connected = /\[MQTT\] 连接成功，订阅主题：wol\/demo\n/;
// The first watch tick (a minute after the connection) refreshes the broker settings, then
// resubscribes.
const firstTick = /\[MQTT\] 定时同步 MQTT 服务器配置 \.\.\.\n/;

// Under AddressSanitizer freed memory waits in a quarantine that would read as growth.
const noQuarantine = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') };

function rssKb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]);
}

// Runs `body({ broker, sim, run })` with a terminal bound to "demo" whose service sends it to a
// hostile broker in `mode` over plain WebSocket; removes everything afterwards (the terminal
// too, should it still run: the cases run side by side, so none may end the others').
async function againstBroker(mode, body, { brokerOptions = {}, env = {} } = {}) {
  const broker = await startHostileBroker({ mode, ...brokerOptions });
  const sim = await startCloudsim({ settings: { mqtt: broker.mqttSettings() } });
  const t = scratchTerminal();
  try {
    writeFileSync(
      join(t.dir, 'config.json'),
      JSON.stringify({ api_base: sim.base(), user: 'demo', mqtt_no_tls: true }),
    );
    const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca, ...env } });
    return await body({ broker, sim, run });
  } finally {
    t.cleanup();
    await sim.stop();
    await broker.close();
  }
}

// SIGTERM, then the end within 2 s with status 0 and the final line last.
async function assertStopsWithin2s(run, what) {
  const took = await run.stopWithin('SIGTERM', 2000);
  assert.ok(took <= 2000, `${what}: still running 2 s after SIGTERM; stderr ends:\n${endOf(run.stderr)}`);
  await run.exited;
  assert.deepEqual({ code: run.code, signal: run.signal }, { code: 0, signal: null }, `${what}: ${endOf(run.stderr)}`);
  assert.match(run.stderr, stoppedAtEnd, `${what}: stderr ends:\n${endOf(run.stderr)}`);
}

describe('a stop never waits on the broker', { concurrency: true }, () => {
  const cases = [
    // The on-connect duty's subscription waits for an answer that never comes.
    { mode: 'silent-after-connack', ready: (run) => run.waitFor(connected, 20000, 'stderr') },
    { mode: 'never-suback', ready: (run) => run.waitFor(connected, 20000, 'stderr') },
    // The periodic resubscription waits for its SUBACK from a broker that reads nothing any more.
    {
      mode: 'deaf-after-suback',
      ready: async (run) => {
        await run.waitFor(firstTick, 90000, 'stderr');
        await sleep(1000);
      },
    },
    {
      mode: 'never-suback',
      name: 'never-suback, at the periodic resubscription',
      ready: async (run) => {
        await run.waitFor(firstTick, 90000, 'stderr');
        await sleep(1000);
      },
    },
  ];
  for (const c of cases) {
    const name = c.name ?? c.mode;
    test(`${name}: SIGTERM ends the terminal within 2 s`, () =>
      againstBroker(c.mode, async ({ run }) => {
        await c.ready(run);
        await assertStopsWithin2s(run, name);
      }));
  }
});

test('a flood of QoS-1 messages from a broker that reads nothing holds memory and log to their bounds', () =>
  againstBroker(
    'flood',
    async ({ broker, run }) => {
      await run.waitFor(connected, 20000, 'stderr');
      await sleep(500);
      const pid = run.child.pid;
      const before = rssKb(pid);
      const linesBefore = run.stderr.split('\n').length;
      await waitUntil(() => broker.flooded > 0, 10000, 'the flood to start');
      // Ten seconds of flood: the terminal stops reading once its acknowledgements pile up, so
      // the broker's flow control holds what it may send.
      let peak = before;
      for (let i = 0; i < 50; i++) {
        await sleep(200);
        peak = Math.max(peak, rssKb(pid));
      }
      const lines = run.stderr.split('\n').length - linesBefore;
      const summary = `VmRSS ${before} kB before the flood, at most ${peak} kB during it; ${broker.flooded} packets sent; ${lines} log lines in 10 s`;
      console.log(`# ${summary}`);
      assert.ok(peak - before < 16 * 1024, summary);
      assert.ok(lines <= 100, `${summary}; stderr ends:\n${endOf(run.stderr)}`);
      await assertStopsWithin2s(run, 'during the flood');
    },
    { brokerOptions: { floodAfterMs: 1500 }, env: noQuarantine },
  ));

describe('every end of a connection, and a refused handshake, says why', { concurrency: true }, () => {
  // Each case: the mode, and the reason the log gives for the connection's end (a connection made
  // and lost: "[MQTT] 连接断开：…" once, before the client's own reconnection) or for the failed
  // first connection ("[MQTT] 连接中断: 连接失败: …").
  const lost = (reason) => new RegExp(`\\[MQTT\\] 连接断开：${reason}\n`);
  const failed = (reason) => new RegExp(`\\[MQTT\\] 连接中断: 连接失败: ${reason}，1s 后重连 \\.\\.\\.\n`);
  const cases = [
    { mode: 'malformed', want: lost('protocol error: .+'), reconnects: true },
    {
      mode: 'close-code',
      want: lost(literal('the broker closed the connection (WebSocket close code 4321, reason "odd")')),
      reconnects: true,
    },
    { mode: 'unknown-opcode', want: lost('The WebSocket frame contained an illegal opcode'), reconnects: true },
    {
      mode: 'deaf-after-suback',
      want: lost(literal('no answer to the keep-alive ping within 10 s')),
      ms: 100000,
      reconnects: true,
    },
    {
      mode: 'extension',
      want: failed(
        'WebSocket handshake with 127\\.0\\.0\\.1:\\d+/mqtt failed: ' +
          literal(`the broker's answer names the extension "permessage-deflate", which the terminal did not ask for`),
      ),
    },
    {
      mode: 'no-handshake-answer',
      want: failed(
        'WebSocket handshake with 127\\.0\\.0\\.1:\\d+/mqtt failed: ' +
          literal('the broker closed the connection without answering') +
          ' \\(.+\\)',
      ),
    },
  ];
  for (const c of cases) {
    test(c.mode, () =>
      againstBroker(c.mode, async ({ run }) => {
        await run.waitFor(c.want, c.ms ?? 20000, 'stderr');
        if (c.reconnects) {
          // One line for the one end, between the connection and the client's own next one.
          await waitUntil(() => (run.stderr.match(/连接成功/g) ?? []).length >= 2, 20000, 'the reconnection');
          const between = run.stderr.split(connected)[1];
          assert.equal((between.match(/\[MQTT\] 连接断开：/g) ?? []).length, 1, endOf(run.stderr));
        }
        assert.doesNotMatch(run.stderr, /HTTP 500/);
        await assertStopsWithin2s(run, c.mode);
      }),
    );
  }
});
