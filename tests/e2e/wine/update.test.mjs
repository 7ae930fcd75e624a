// The self-update of the Windows build under Wine: the program file is a running .exe, which
// Windows renames but never replaces or deletes, and the restart is a new process (a new PID) in
// the same console, so the watcher follows the new program from the old one's PID. Run with
// WOL_TERMINAL_BIN=tests/e2e/wine-terminal.sh and WOL_TARGET_BIN naming the build's .exe; the
// build's wol-terminal-next.exe (9.9) and wol-package-crash.exe sit beside it.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { connectedTerminal, waitUntil, withCloudsim } from '../lib/gateway.mjs';
import { killAll, killGroup, startTerminal } from '../lib/terminal.mjs';
import { has, progressReached, sameBytes, upgradeCommand, waitForConnections } from '../lib/update.mjs';

afterEach(killAll);

const program = process.env.WOL_TARGET_BIN;
const beside = (name) => join(dirname(program), name);
const brief = (r) => ({ state: r.state, reason: r.reason, from_ver: r.from_ver, to_ver: r.to_ver });
const statusTopicOf = (dir) => `wol/demo/Status/${JSON.parse(readFileSync(join(dir, 'config.json'), 'utf8')).jiqima}`;
const starts = (run) => (run.stdout.match(/^操作系统： windows /gm) ?? []).length;

async function onlineSince(sim, topic, since) {
  const entry = (await sim.retained())[topic];
  return entry !== undefined && entry.at >= since && JSON.parse(entry.payload).status === 1;
}

test('an upgrade to an MZ package starts the new program in the same console, and it proves itself', async () => {
  const g = await connectedTerminal({ args: ['-n', '-b', '127.0.0.1'] });
  try {
    const exe = join(g.t.dir, 'wol-terminal.exe');
    const pkg = await g.sim.addPackage({ name: 'next', path: beside('wol-terminal-next.exe') });
    const since = Date.now();
    await g.sim.command(upgradeCommand(pkg, { url: pkg.https }));
    const reports = await progressReached(g.sim, since, 4, 90000);
    assert.deepEqual(reports.map(brief), [
      { state: 1, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 2, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 3, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 4, reason: '', from_ver: 9.9, to_ver: 9.9 },
    ]);
    assert.deepEqual(
      reports.map((r) => r.app_ver),
      [2.1, 2.1, 2.1, 9.9],
    );
    assert.ok(sameBytes(exe, beside('wol-terminal-next.exe')), 'the new program is at the program path');
    // The new process writes to the standard handles the old one had.
    await waitUntil(
      () => starts(g.run) === 2,
      10000,
      () => `two starts on one console:\n${g.run.stdout}`,
    );
    assert.match(g.run.stdout, /【更新】更新完成，正在重启终端 \.\.\./);
    assert.match(g.run.stdout, /新版本自检通过/);
  } finally {
    killGroup(g.run);
    await g.cleanup();
  }
});

test('a package that crashes at start is rolled back by the watcher, and the old program runs again', () =>
  withCloudsim({}, async (sim, t) => {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
    const exe = join(t.dir, 'wol-terminal.exe');
    const run = startTerminal(t.bin, ['-n', '-b', '127.0.0.1'], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    try {
      await waitForConnections(run, 1, 60000);
      const topic = statusTopicOf(t.dir);
      await waitUntil(() => onlineSince(sim, topic, 0), 20000, 'online');
      const original = readFileSync(exe);
      const pkg = await sim.addPackage({ name: 'crash', path: beside('wol-package-crash.exe') });
      const since = Date.now();
      await sim.command(upgradeCommand(pkg));
      const swappedAt = (await progressReached(sim, since, 3, 60000)).find((r) => r.state === 3).at;
      await waitUntil(
        () => onlineSince(sim, topic, swappedAt),
        120000,
        () => `the old program online again:\n${run.stdout}\n${run.stderr}`,
      );
      const reports = await progressReached(sim, since, 5, 20000);
      assert.deepEqual(
        reports.map((r) => r.state),
        [1, 2, 3, 5],
      );
      assert.equal(reports[3].reason, '新版本启动后未通过自检即已退出（可能崩溃），已自动回滚到旧版本');
      assert.ok(readFileSync(exe).equals(original), 'the old program is back at the program path');
      assert.ok(
        sameBytes(join(t.dir, 'wol-terminal.exe.new-failed'), beside('wol-package-crash.exe')),
        'the package is kept as .new-failed',
      );
      for (const name of ['.wol_update_pending', 'wol-terminal.exe.bak', '.wol_update_rollback']) {
        assert.equal(has(t, name), false, name);
      }
    } finally {
      killGroup(run);
    }
  }));
