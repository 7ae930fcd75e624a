// Rollback that does not depend on the new program: a package that crashes at start, one that
// hangs, and one that runs but never reaches the broker are each rolled back, by hand (the
// watcher the old program leaves behind) and under the service unit (its start step, run the way
// systemd runs it, restart after a failure included). The service hears state 5 with the reason,
// and the old program is online again within 90 s of the swap.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { waitUntil, withCloudsim } from './lib/gateway.mjs';
import { startService } from './lib/service.mjs';
import { binaryPath, killGroup, startTerminal } from './lib/terminal.mjs';
import {
  at,
  files,
  has,
  logfLine,
  nextBinaryPath,
  placeProgram,
  programDir,
  progressReached,
  progressSince,
  sameBytes,
  upgradeCommand,
  waitForConnections,
  writeMarker,
} from './lib/update.mjs';

// No afterEach(killAll): the cases run at the same time, and each cleans up its own.
const crashPackage = join(dirname(binaryPath), 'wol-package-crash');
const hangPackage = join(dirname(binaryPath), 'wol-package-hang');
const brief = (r) => ({ state: r.state, reason: r.reason, from_ver: r.from_ver, to_ver: r.to_ver });
const statusTopicOf = (t) => `wol/demo/Status/${JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8')).jiqima}`;

const crashed = '新版本启动后未通过自检即已退出（可能崩溃），已自动回滚到旧版本';
const crashedAtServiceStart = '新版本启动后未通过自检即已结束（可能崩溃），已在服务重启时回滚到旧版本';
const hung = '新版本启动后 70 秒内未完成自检（可能卡死或无法连接服务端），已自动回滚到旧版本';
const ownCheck = '新版本启动后 60 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本';

// The retained status on `topic` says online, set at or after `since`.
async function online(sim, topic, since) {
  const entry = (await sim.retained())[topic];
  return entry !== undefined && entry.at >= since && JSON.parse(entry.payload).status === 1;
}

// How each package fails, and what rolls it back.
const packages = {
  // Crashes at once: by hand the watcher sees it end; under the unit the watcher or, should the
  // unit's stop have ended the watcher first, the start step before the restart.
  crash: { path: crashPackage, reasons: { hand: [crashed], unit: [crashed, crashedAtServiceStart] } },
  // Runs on without a word: the watcher ends it when its window has passed.
  hang: { path: hangPackage, reasons: { hand: [hung], unit: [hung] } },
  // The real next release with the broker away: it reaches the service (its uploads are answered)
  // but never the broker, so its self-check fails and it rolls back by itself (or the watcher does,
  // should its start have been slow).
  neverConnects: {
    path: nextBinaryPath,
    brokerAway: true,
    reasons: { hand: [ownCheck, hung], unit: [ownCheck, hung] },
  },
};

// One case: the old program online (by hand or as the service), an upgrade command to the
// package, the rollback, the old program online again.
async function rollbackCase({ pkgName, how }) {
  return withCloudsim({}, async (sim, t) => {
    const p = packages[pkgName];
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
    placeProgram(t);
    const env = { SSL_CERT_FILE: sim.ca };
    const service = how === 'unit' ? startService(programDir(t), env) : null;
    const run = service ? service.current() : startTerminal(t.bin, ['-n'], { cwd: t.dir, env });
    const what = () => `${pkgName} ${how}:\n${service ? service.output() : run.stdout + run.stderr}`;
    try {
      await waitForConnections(run, 1);
      const topic = statusTopicOf(t);
      await waitUntil(() => online(sim, topic, 0), 10000, 'online');
      const pkg = await sim.addPackage({ name: pkgName, path: p.path });
      const since = Date.now();
      await sim.command(upgradeCommand(pkg));
      const swappedAt = (await progressReached(sim, since, 3)).find((r) => r.state === 3).at;
      if (p.brokerAway) await sim.stopBroker();
      if (p.brokerAway) {
        // Back once the rollback has begun, for the old program.
        await waitUntil(() => /开始回滚/.test(service ? service.output() : run.stdout), 100000, what);
        await sim.startBroker();
      }
      await waitUntil(
        () => online(sim, topic, swappedAt),
        swappedAt + 90000 - Date.now(),
        () => `the old program online within 90 s of the swap; ${what()}`,
      );
      const reports = await progressReached(sim, since, 5, 10000);

      assert.deepEqual(
        reports.map((r) => r.state),
        [1, 2, 3, 5],
        what(),
      );
      const five = brief(reports[3]);
      assert.ok(p.reasons[how].includes(five.reason), `${pkgName} ${how}: ${JSON.stringify(five)}`);
      // A rollback made outside the new program is reported by the restored one.
      assert.deepEqual([five.from_ver, five.to_ver], [five.reason === ownCheck ? 9.9 : 2.1, 0]);
      const uploads = (await sim.requests()).filter((r) => r.endpoint === 'update_device' && r.at > reports[3].at);
      await waitUntil(
        async () =>
          (await sim.requests()).some(
            (r) =>
              r.endpoint === 'update_device' && r.at >= swappedAt && r.body?.app_ver === 2.1 && r.answer?.code === 200,
          ),
        10000,
        'an upload of the old program',
      );
      assert.ok(
        uploads.every((r) => r.body?.app_ver === 2.1),
        'only the old program uploads after the report',
      );

      assert.ok(sameBytes(t.bin, binaryPath), `${pkgName} ${how}: the old program is back`);
      assert.ok(sameBytes(at(t, files.failed), p.path), `${pkgName} ${how}: the package is kept as .new-failed`);
      for (const name of [files.pending, files.backup, files.ok, files.fresh, files.rollback]) {
        assert.equal(has(t, name), false, `${pkgName} ${how}: ${name}`);
      }
      // The old program holds the lock: by hand a new process unless the package rolled back by
      // itself (then the same one); under the unit the service's last start.
      const holder = Number(readFileSync(at(t, '.wol_single.lock'), 'utf8'));
      if (service) {
        assert.equal(holder, service.current().child.pid, what());
        if (pkgName !== 'neverConnects')
          assert.equal(service.runs.length, 2, `${pkgName}: restarted once by the service`);
        if (pkgName === 'crash') assert.equal(service.runs[0].child.signalCode, 'SIGSEGV');
        if (pkgName === 'hang') assert.equal(service.runs[0].child.signalCode, 'SIGKILL');
      } else if (five.reason === ownCheck) {
        assert.equal(holder, run.child.pid);
      } else {
        assert.notEqual(holder, run.child.pid);
        assert.equal(
          readFileSync(`/proc/${holder}/cmdline`, 'utf8'),
          `${t.bin}\0-n\0`,
          'the old program with the same arguments',
        );
        await waitUntil(() => run.child.signalCode !== null, 5000, 'the package process ended');
        assert.equal(run.child.signalCode, pkgName === 'crash' ? 'SIGSEGV' : 'SIGKILL');
      }
      console.log(
        `${pkgName} ${how}: state 5 "${five.reason}", old program online ${((Date.now() - swappedAt) / 1000).toFixed(1)} s after the swap at the latest`,
      );
    } finally {
      if (service) await service.stop();
      else killGroup(run);
    }
  });
}

test(
  'a package that crashes, hangs or never reaches the broker is rolled back, by hand and under the unit',
  { concurrency: true },
  async (t) => {
    const cases = [];
    for (const pkgName of Object.keys(packages)) {
      for (const how of ['hand', 'unit']) cases.push({ pkgName, how });
    }
    await Promise.all(cases.map((c) => t.test(`${c.pkgName} ${c.how}`, () => rollbackCase(c))));
  },
);

// Without any watcher (the update was cut short by a power cut, say): the service's start step
// alone rolls back a new program that crashes, where systemd would otherwise start it until its
// start limit.
test('under the unit, the start step rolls back a crashing program left by an update', () =>
  withCloudsim({}, async (sim, t) => {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
    placeProgram(t, { program: crashPackage, backup: binaryPath });
    writeMarker(t, `${Math.floor(Date.now() / 1000) - 5}\n9.9`);
    const since = Date.now();
    const service = startService(programDir(t), { SSL_CERT_FILE: sim.ca });
    try {
      await waitForConnections(service.current(), 1);
      await waitUntil(() => online(sim, statusTopicOf(t), since), 10000, 'online');
      const reports = await progressReached(sim, since, 5, 10000);
      assert.deepEqual(reports.map(brief), [{ state: 5, reason: crashedAtServiceStart, from_ver: 2.1, to_ver: 0 }]);
      assert.match(service.output(), logfLine('【更新】新版本未通过自检即已结束，启动前回滚到旧版本 ...'));
      assert.equal(service.runs.length, 1, 'the program the service started is the old one');
      assert.ok(sameBytes(t.bin, binaryPath));
      assert.ok(sameBytes(at(t, files.failed), crashPackage));
      assert.equal(has(t, files.pending), false);

      // Later starts find no marker and change nothing.
      await service.stop();
      const again = startService(programDir(t), { SSL_CERT_FILE: sim.ca });
      await waitForConnections(again.current(), 1);
      await again.stop();
      assert.ok(sameBytes(t.bin, binaryPath));
      assert.deepEqual(
        (await progressSince(sim, since)).map((r) => r.state),
        [5],
      );
    } finally {
      await service.stop();
    }
  }));
