// The terminal in front of a broker that floods it with small QoS-1 messages while it reads
// nothing back (tests/e2e/lib/hostile-broker.mjs, mode "flood"): resident memory before and at its
// peak, log lines a second, packets the broker got onto the wire, and the stop by SIGTERM at the
// end. Run by bench/run.sh; directly:
//
//   node bench/broker_flood.mjs [SECONDS]      (default 60)
//
// with WOL_TERMINAL_BIN naming the terminal (default build-bench/wol-terminal). Prints one line.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startCloudsim } from '../tests/e2e/lib/cloudsim.mjs';
import { startHostileBroker } from '../tests/e2e/lib/hostile-broker.mjs';
import { scratchTerminal, startTerminal } from '../tests/e2e/lib/terminal.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.WOL_TERMINAL_BIN ?? resolve(here, '../build-bench/wol-terminal');
const seconds = Number(process.argv[2] ?? 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssKb = (pid) =>
  Number(
    readFileSync(`/proc/${pid}/status`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('VmRSS:'))
      .split(/\s+/)[1],
  );

const broker = await startHostileBroker({ mode: 'flood', floodAfterMs: 2000 });
const sim = await startCloudsim({ settings: { mqtt: broker.mqttSettings() } });
const t = scratchTerminal(binary);
try {
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo', mqtt_no_tls: true }));
  const run = startTerminal(t.bin, [], { cwd: t.dir });
  await run.waitFor(/\[MQTT\] 连接成功/, 20000, 'stderr');
  await sleep(1000);
  const pid = run.child.pid;
  const before = rssKb(pid);
  const lines0 = run.stderr.split('\n').length;
  let peak = before;
  for (let i = 0; i < seconds * 5; i++) {
    await sleep(200);
    peak = Math.max(peak, rssKb(pid));
  }
  const lines = run.stderr.split('\n').length - lines0;
  const took = await run.stopWithin('SIGTERM', 10000);
  console.log(
    `flood of ${broker.flooded} QoS-1 messages sent in ${seconds} s by a broker that reads nothing: ` +
      `VmRSS ${(before / 1024).toFixed(1)} MB before, ${(peak / 1024).toFixed(1)} MB at most; ` +
      `${(lines / seconds).toFixed(1)} log lines/s; SIGTERM → exit ${took === Infinity ? '> 10 s' : `${took} ms`}`,
  );
} finally {
  t.cleanup();
  await sim.stop();
  await broker.close();
}
