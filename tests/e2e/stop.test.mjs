// Stopping the terminal with SIGINT or SIGTERM: at any point of the start-up, while it runs, while
// the API or the broker does not answer. It ends promptly with status 0, and the final line, when
// printed, is the last one.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitOnline, waitUntil, withCloudsim } from './lib/gateway.mjs';
import {
  endOf,
  finalLine,
  killAll,
  scratchTerminal,
  startTerminal,
  stoppedAtEnd,
  withSigintIgnored,
} from './lib/terminal.mjs';

afterEach(killAll);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const requested = async (sim, endpoint) => (await sim.requests()).some((r) => r.endpoint === endpoint);

function writeConfig(sim, t) {
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
}

function start(sim, t, options = {}) {
  return startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca }, ...options });
}

// Starts the terminal and waits until it hears its commands (after it has announced "online").
async function startOnline(sim, t) {
  const since = Date.now();
  const run = start(sim, t);
  await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
  const { jiqima } = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
  await waitOnline(sim, `wol/demo/Status/${jiqima}`, since);
  return run;
}

// Sends `signal` and checks that the terminal ends within `ms` with status 0; the final line,
// when it is printed, comes last (`finalRequired`: it must be printed).
async function assertStops(run, signal, { ms, finalRequired = true, what }) {
  const took = await run.stopWithin(signal, ms);
  assert.ok(
    took <= ms,
    `${what}: still running ${ms} ms after ${signal}; stdout ends:\n${endOf(run.stdout)}\nstderr ends:\n${endOf(run.stderr)}`,
  );
  await run.exited;
  assert.deepEqual({ code: run.code, signal: run.signal }, { code: 0, signal: null }, `${what}: ${endOf(run.stderr)}`);
  if (finalRequired || run.stderr.includes(finalLine)) {
    assert.match(run.stderr, stoppedAtEnd, `${what}: stderr ends:\n${endOf(run.stderr)}`);
  }
}

test('the wrapper starts a program with SIGINT ignored', () => {
  const [cmd, argv] = withSigintIgnored('/bin/grep', ['^SigIgn:', '/proc/self/status']);
  const mask = BigInt(`0x${execFileSync(cmd, argv, { encoding: 'utf8' }).split(/\s+/)[1]}`);
  assert.equal(mask & 2n, 2n); // bit 1: SIGINT (2)
});

test('a stop signal during the start-up, while the API hangs, ends the terminal within 2 s with status 0', async (ctx) => {
  const cases = [
    { name: 'SIGINT while the broker settings are asked for', endpoint: 'get_config_mqtt', signal: 'SIGINT' },
    {
      name: 'SIGINT while the broker settings are asked for, started with SIGINT ignored',
      endpoint: 'get_config_mqtt',
      signal: 'SIGINT',
      sigintIgnored: true,
    },
    { name: 'SIGTERM while the first information upload hangs', endpoint: 'update_device', signal: 'SIGTERM' },
  ];
  for (const c of cases) {
    await ctx.test(c.name, () =>
      withCloudsim({}, async (sim, t) => {
        writeConfig(sim, t);
        await sim.fault({ endpoint: c.endpoint, hangMs: 30000 });
        const run = start(sim, t, { sigintIgnored: !!c.sigintIgnored });
        await waitUntil(() => requested(sim, c.endpoint), 20000, `the ${c.endpoint} request`);
        await assertStops(run, c.signal, { ms: 2000, finalRequired: false, what: c.name });
      }),
    );
  }
});

test('twenty stops of a running terminal each end with status 0 and the final line last', () =>
  withCloudsim({}, async (sim, t) => {
    writeConfig(sim, t);
    const failed = [];
    for (let round = 0; round < 20; round += 1) {
      const signal = round % 2 === 0 ? 'SIGINT' : 'SIGTERM';
      const run = await startOnline(sim, t);
      await sleep(Math.random() * 300);
      const took = await run.stopWithin(signal, 10000);
      await run.exited;
      if (took === Infinity || run.code !== 0 || !stoppedAtEnd.test(run.stderr)) {
        failed.push(
          `round ${round} (${signal}): status ${run.code}, signal ${run.signal}, ${took} ms; stderr ends:\n${endOf(run.stderr)}`,
        );
      }
    }
    assert.deepEqual(failed, []);
  }));

test('a stop while the API or the broker does not answer ends the terminal within 2 s', async (ctx) => {
  const cases = [
    {
      name: 'SIGINT while the task list request hangs',
      before: (sim) => sim.fault({ endpoint: 'pull_tasks', hangMs: 30000 }),
      ready: (sim) => waitUntil(() => requested(sim, 'pull_tasks'), 10000, 'the pull_tasks request'),
    },
    {
      name: 'SIGINT with the broker gone',
      ready: async (sim) => {
        await sim.stopBroker();
        await waitUntil(
          async () => (await sim.mqtt()).some((m) => m.disconnect),
          10000,
          'the broker to lose the terminal',
        );
      },
    },
    {
      // Ctrl+C on a script that runs both: the service goes in the same instant as the stop.
      name: 'SIGINT as the broker goes away',
      ready: (sim) => sim.stopBroker(),
    },
    {
      // A network that just dropped: the connection stays open but nothing answers any more.
      name: 'SIGINT while the service answers nothing',
      ready: (sim) => process.kill(sim.pid, 'SIGSTOP'),
      after: (sim) => process.kill(sim.pid, 'SIGCONT'),
    },
  ];
  for (const c of cases) {
    await ctx.test(c.name, () =>
      withCloudsim({}, async (sim, t) => {
        writeConfig(sim, t);
        await c.before?.(sim);
        const run = await startOnline(sim, t);
        await c.ready(sim);
        try {
          await assertStops(run, 'SIGINT', { ms: 2000, what: c.name });
        } finally {
          await c.after?.(sim);
        }
      }),
    );
  }
});

// An interrupt that comes while the terminal connects to the broker, just after the schedule loop
// has started, must never go unheard (under a service manager a lost SIGTERM becomes a SIGKILL).
// Two hundred starts, eight at a time, each interrupted within 50 ms of the schedule loop's first
// line, must all end within 2 s with status 0.
test('two hundred interrupts just after the schedule loop starts each end the terminal within 2 s', () =>
  withCloudsim({}, async (sim) => {
    const starts = 200;
    const together = Number(process.env.LOOP_TOGETHER ?? 8);
    const failed = [];
    const once = async (n) => {
      const t = scratchTerminal();
      try {
        writeFileSync(
          join(t.dir, 'config.json'),
          JSON.stringify({ api_base: sim.base(), user: 'demo', jiqima: `interrupt${n}` }),
        );
        // Every other one as a script's background job would start it: with SIGINT ignored.
        const run = start(sim, t, { sigintIgnored: n % 2 === 1 });
        await run.waitFor(/\[定时任务\] 本地调度循环已启动\n/, 20000, 'stderr');
        // Spread over the connection's first moments: name lookup, TCP, TLS, the MQTT handshake.
        await sleep(Math.random() * Number(process.env.LOOP_SPREAD_MS ?? 50));
        const took = await run.stopWithin('SIGINT', 2000);
        if (took === Infinity) {
          failed.push(`start ${n}: still running 2 s after SIGINT; stderr ends:\n${endOf(run.stderr)}`);
          run.child.kill('SIGKILL');
        }
        await run.exited;
        if (took !== Infinity && run.code !== 0) {
          failed.push(`start ${n}: status ${run.code}, signal ${run.signal}; stderr ends:\n${endOf(run.stderr)}`);
        }
      } finally {
        t.cleanup();
      }
    };
    for (let first = 0; first < starts; first += together) {
      await Promise.all(Array.from({ length: together }, (_, i) => once(first + i)));
    }
    assert.deepEqual(failed, []);
  }));
