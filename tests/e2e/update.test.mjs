// Self-update end to end, with the build's two programs: wol-terminal (2.1) and
// wol-terminal-next (9.9). An upgrade command or an accepted offer installs the other program and
// restarts in place; a new program that does not prove itself is rolled back; refused and failed
// upgrades leave the old program; replays, memory and crashes during the replacement.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import net from 'node:net';
import { readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedTerminal, repliesSince, waitOnline, waitUntil, withCloudsim } from './lib/gateway.mjs';
import { binaryPath, killAll, killGroup, literal, logStamp, startTerminal } from './lib/terminal.mjs';
import {
  at,
  connections,
  files,
  foreignHead,
  has,
  logfLine,
  nextBinaryPath,
  nextSecond,
  peakRssKb,
  placeProgram,
  programDir,
  programProcessor,
  progressReached,
  progressSince,
  sameBytes,
  starts,
  upgradeCommand,
  unloadableHead,
  upgradeReplies,
  versionOf,
  waitForConnections,
  writeMarker,
} from './lib/update.mjs';

afterEach(killAll);

const started = (version = '9.9') => `开始下载新版本 v${version} ...`;
const expired = '指令错误：服务器凭证已过期，请重新发送升级指令。';
const wrongDigest = '0123456789abcdef'.repeat(4);
const digestText = (expected, actual) =>
  `下载内容校验失败（SHA256 不匹配，期望 ${expected.slice(0, 16)}… 实际 ${actual.slice(0, 16)}…），已取消更新`;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const okRecord = (version) => new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d v${literal(version)}\\n$`);
const rollbackAtStart = new RegExp(
  `^${logStamp}【更新】发现未完成的升级（(\\d+) 秒前），新版本未通过自检，开始回滚 \\.\\.\\.$`,
  'm',
);
const restartLine = /^【更新】更新完成，正在重启终端 \.\.\.$/m;
const passedLine = logfLine('【更新】新版本自检通过（已连接 MQTT、已订阅指令主题、终端信息上报已获应答），升级完成');
const brief = (r) => ({ state: r.state, reason: r.reason, from_ver: r.from_ver, to_ver: r.to_ver });

function writeConfig(sim, t) {
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
}

const start = (sim, t, args = []) => startTerminal(t.bin, args, { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
const statusTopicOf = (t) => `wol/demo/Status/${JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8')).jiqima}`;

// Starts the program in t.dir and waits until it hears its commands.
async function startOnline(sim, t, args = []) {
  const since = Date.now();
  const run = start(sim, t, args);
  await waitForConnections(run, 1);
  await waitOnline(sim, statusTopicOf(t), since);
  return run;
}

async function stop(run) {
  run.child.kill('SIGINT');
  await run.exited;
}

// The API requests to `endpoint` at or after `since`, with the version that sent them and the code answered.
async function calls(sim, endpoint, since, until = Infinity) {
  return (await sim.requests())
    .filter((r) => r.endpoint === endpoint && r.at >= since && r.at <= until)
    .map((r) => ({ app_ver: r.body?.app_ver, code: r.answer?.code }));
}

test('the whole road: a signed upgrade installs the new program, restarts in place, and the new program proves itself', async () => {
  const args = ['-n', '-b', '127.0.0.1'];
  const g = await connectedTerminal({ args });
  try {
    const pkg = await g.sim.addPackage({ name: 'next', path: nextBinaryPath });
    const { pid } = g.run.child;
    const since = Date.now();
    await g.sim.command(upgradeCommand(pkg, { url: pkg.https }));
    const reports = await progressReached(g.sim, since, 4);
    await waitForConnections(g.run, 2);
    const restartedAt = reports.find((r) => r.state === 3).at;
    await waitOnline(g.sim, g.statusTopic, restartedAt);

    assert.deepEqual(await upgradeReplies(g.sim, since, 1), [started()]);
    assert.deepEqual(reports.map(brief), [
      { state: 1, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 2, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 3, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 4, reason: '', from_ver: 9.9, to_ver: 9.9 },
    ]);
    assert.deepEqual(
      reports.map((r) => r.app_ver),
      [2.1, 2.1, 2.1, 9.9],
      'the first three from the old program, the last from the new',
    );
    for (const r of reports) {
      assert.deepEqual(Object.keys(r).sort(), [
        'app_jiqima',
        'app_user',
        'app_ver',
        'at',
        'from_ver',
        'reason',
        'state',
        'to_ver',
      ]);
      assert.deepEqual([r.app_user, r.app_jiqima], ['demo', g.jiqima]);
    }
    assert.deepEqual(
      (await g.sim.downloads('next')).map((d) => [d.scheme, d.sent]),
      [['https', pkg.size]],
    );

    // One process throughout: the same PID, now the program file in t.dir, with the same arguments.
    assert.equal(g.run.code, undefined, 'the process never ended');
    assert.equal(readlinkSync(`/proc/${pid}/exe`), join(programDir(g.t), 'wol-terminal'));
    assert.deepEqual(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1), args);
    assert.equal(readFileSync(at(g.t, '.wol_single.lock'), 'utf8'), String(pid));
    assert.deepEqual([starts(g.run), connections(g.run)], [2, 2]);
    assert.match(
      g.run.stderr,
      new RegExp(`^${logStamp}\\[更新\\] 收到升级指令：v2\\.1 → v9\\.9，${pkg.size} 字节$`, 'm'),
    );
    assert.match(g.run.stdout, logfLine(`【更新】正在下载新版本： ${pkg.https}`));
    assert.match(g.run.stdout, restartLine);
    assert.ok(
      g.run.stdout.search(restartLine) < g.run.stdout.lastIndexOf('操作系统： '),
      'the restart line comes before the second start',
    );
    assert.match(g.run.stdout, /【检查更新】当前版本 9\.9 已是最新。/);
    assert.match(g.run.stdout, passedLine);

    // The files: new program in place, old one kept, the success record, no marker.
    assert.equal(versionOf(g.t.bin), 'wol terminal v9.9\n');
    assert.ok(sameBytes(g.t.bin, nextBinaryPath));
    assert.ok(sameBytes(at(g.t, files.backup), binaryPath), 'the backup is the old program');
    assert.match(readFileSync(at(g.t, files.ok), 'utf8'), okRecord('9.9'));
    assert.equal(has(g.t, files.pending), false);
    assert.equal(has(g.t, files.fresh), false);

    // The broker saw the old connection drop (the will) before the new program came online.
    await waitUntil(
      async () => {
        const statuses = (await g.sim.mqtt())
          .filter((m) => m.topic === g.statusTopic && m.at >= since)
          .map((m) => JSON.parse(m.payload).status);
        return statuses.includes(0) && statuses.lastIndexOf(1) > statuses.indexOf(0);
      },
      10000,
      'the will, then the online status',
    );
    const startupUpload = (await g.sim.requests()).find((r) => r.endpoint === 'update_device' && r.at >= restartedAt);
    assert.ok(startupUpload.at <= reports[3].at, 'the start-up upload completed the self-check');
  } finally {
    await g.cleanup();
  }
});

test('an offer accepted with -u at start-up installs the same way, without a reply', () =>
  withCloudsim({}, async (sim, t) => {
    const pkg = await sim.addPackage({ name: 'next', path: nextBinaryPath });
    // The top-level release fields carry no size: 0 skips the length comparison.
    await sim.settings({
      release: { zhongduanver: 9.9, zhongduandown: pkg.http, zhongduansha256: pkg.sha256, packages: [] },
    });
    writeConfig(sim, t);
    const since = Date.now();
    const run = start(sim, t, ['-u']);
    const reports = await progressReached(sim, since, 4);
    await waitForConnections(run, 1);

    assert.deepEqual(reports.map(brief), [
      { state: 1, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 2, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 3, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 4, reason: '', from_ver: 9.9, to_ver: 9.9 },
    ]);
    assert.equal(run.code, undefined);
    assert.equal(starts(run), 2);
    assert.match(
      run.stdout,
      new RegExp(`【检查更新】当前版本 2\\.1，服务器最新版本 9\\.9，请前往 ${literal(pkg.http)} 下载更新。\n`),
    );
    assert.match(run.stdout, /【检查更新】当前版本 9\.9 已是最新。/);
    assert.doesNotMatch(run.stdout, /是否自动更新/);
    assert.doesNotMatch(run.stderr, /自动更新失败/);
    assert.equal(versionOf(t.bin), 'wol terminal v9.9\n');
    assert.ok(sameBytes(at(t, files.backup), binaryPath));
    assert.equal(has(t, files.pending), false);
    assert.deepEqual(await repliesSince(sim, since), []);
  }));

// A staged roll-out: the x86 release is newer, this build's own entry still names the running
// version, or (without a version) the running program itself. Taken, either would install the
// program that runs and be offered again at its start, for ever.
test('with -u, an offer whose package is not newer or is the running program is let go with one line, and nothing is downloaded', () =>
  withCloudsim({}, async (sim, t) => {
    const next = await sim.addPackage({ name: 'next', path: nextBinaryPath });
    const same = await sim.addPackage({ name: 'same', path: binaryPath });
    const entries = (fields) =>
      ['linux_x64', 'linux_x86', 'linux_arm64', 'linux_armhf'].map((platform) => ({ platform, ...fields }));
    const skip = (why) => new RegExp(`^${logStamp}${literal('[更新] 不更新：')}${why}$`, 'gm');
    const cases = [
      {
        name: "this build's entry still at the running version",
        packages: entries({ url: next.http, sha256: next.sha256, size: next.size, version: 2.1 }),
        line: skip(String.raw`服务器为本机（linux_\w+）提供的程序版本为 2\.1，不高于当前版本 2\.1`),
      },
      {
        name: 'an entry without a version whose program is the running one',
        packages: entries({ url: same.http, sha256: same.sha256.toUpperCase(), size: same.size }),
        line: skip(literal(`服务器提供的程序与正在运行的程序相同（SHA256 ${same.sha256.slice(0, 16)}…）`)),
      },
    ];
    writeConfig(sim, t);
    for (const c of cases) {
      await sim.settings({
        release: { zhongduanver: 9.9, zhongduandown: next.http, zhongduansha256: next.sha256, packages: c.packages },
      });
      const since = Date.now();
      const run = await startOnline(sim, t, ['-u']);
      await stop(run);
      assert.match(run.stdout, /【检查更新】当前版本 2\.1，服务器最新版本 9\.9，/, c.name);
      assert.equal((run.stderr.match(c.line) ?? []).length, 1, `${c.name}:\n${run.stderr}`);
      assert.doesNotMatch(run.stdout, /是否自动更新/, c.name);
      assert.doesNotMatch(run.stdout + run.stderr, /正在下载新版本|自动更新失败/, c.name);
      assert.deepEqual([(await sim.downloads('next')).length, (await sim.downloads('same')).length], [0, 0], c.name);
      assert.deepEqual(await progressSince(sim, since), [], c.name);
      assert.equal(starts(run), 1, c.name);
      assert.ok(sameBytes(t.bin, binaryPath), c.name);
      assert.equal(has(t, files.pending), false, c.name);
    }
  }));

test('a new program whose uploads are refused is rolled back 60 s after its start, and the old program runs again', async () => {
  const g = await connectedTerminal();
  try {
    const pkg = await g.sim.addPackage({ name: 'next', path: nextBinaryPath });
    const since = Date.now();
    await g.sim.command(upgradeCommand(pkg));
    const restartedAt = (await progressReached(g.sim, since, 3)).find((r) => r.state === 3).at;
    // The new program needs a second for its host facts before it uploads; enrolment still works.
    await g.sim.fault({ endpoint: 'update_device', code: 500, msg: '服务维护中', times: 1000 });
    await waitForConnections(g.run, 2);
    await g.run.waitFor(logfLine('【更新】新版本 60 秒内未完成自检，开始回滚 ...'), 100000);
    await g.sim.clearFaults();
    const reports = await progressReached(g.sim, since, 5);
    const rolledBackAt = reports.find((r) => r.state === 5).at;
    await waitForConnections(g.run, 3);
    await waitOnline(g.sim, g.statusTopic, rolledBackAt);

    assert.deepEqual(reports.map(brief), [
      { state: 1, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 2, reason: '', from_ver: 2.1, to_ver: 9.9 },
      { state: 3, reason: '', from_ver: 2.1, to_ver: 9.9 },
      {
        state: 5,
        reason: '新版本启动后 60 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本',
        from_ver: 9.9,
        to_ver: 0,
      },
    ]);
    const refused = await calls(g.sim, 'update_device', restartedAt, rolledBackAt);
    assert.ok(
      refused.length >= 1 && refused.every((c) => c.app_ver === 9.9 && c.code === 500),
      JSON.stringify(refused),
    );
    const later = await calls(g.sim, 'update_device', rolledBackAt);
    assert.deepEqual(later[0], { app_ver: 2.1, code: 200 }, 'the old program uploads again');

    assert.equal(g.run.code, undefined, 'one process throughout');
    assert.deepEqual([starts(g.run), connections(g.run)], [3, 3]);
    assert.equal(versionOf(g.t.bin), 'wol terminal v2.1\n');
    assert.ok(sameBytes(g.t.bin, binaryPath), 'the old program is back');
    assert.ok(sameBytes(at(g.t, files.failed), nextBinaryPath), 'the new program is kept as .new-failed');
    for (const name of [files.backup, files.pending, files.ok, files.fresh]) assert.equal(has(g.t, name), false, name);
  } finally {
    await g.cleanup();
  }
});

test('a marker left at start-up: older than 120 s rolls back to the backup, otherwise the new program proves itself', () =>
  withCloudsim({}, async (sim, t) => {
    writeConfig(sim, t);
    const now = () => Math.floor(Date.now() / 1000);
    const cases = [
      { name: 'older than 120 s, with a backup', marker: () => `${now() - 200}\n9.9`, backup: true, rollsBack: true },
      {
        name: 'older than 120 s, without a backup',
        marker: () => `${now() - 200}\n9.9`,
        backup: false,
        rollbackFails: true,
        completes: '9.9',
      },
      { name: 'first field not a number', marker: () => 'soon\n9.9', backup: true, completes: '9.9' },
      { name: 'dated in the future', marker: () => `${now() + 3600}\n9.9`, backup: true, completes: '9.9' },
      { name: 'one field only', marker: () => `${now() - 5}`, backup: true, completes: '0.0' },
    ];
    for (const c of cases) {
      placeProgram(t, { program: nextBinaryPath, backup: c.backup ? binaryPath : undefined });
      writeMarker(t, c.marker());
      writeFileSync(at(t, files.ok), 'an earlier record\n');
      // What a kill before the swap leaves: the download and a marker half written.
      const leftovers = [files.fresh, `${files.pending}.tmp`];
      for (const name of leftovers) writeFileSync(at(t, name), Buffer.alloc(65536, 1));
      const since = Date.now();
      const run = start(sim, t);
      if (c.rollsBack) {
        await run.waitFor(rollbackAtStart, 30000);
        await waitForConnections(run, 1);
        await waitOnline(sim, statusTopicOf(t), since);
        assert.ok(Number(run.stdout.match(rollbackAtStart)[1]) >= 200, `${c.name}: ${run.stdout}`);
        assert.equal(starts(run), 2, `${c.name}: the old program started in the same process`);
        assert.equal(run.code, undefined);
        const uploads = await calls(sim, 'update_device', since);
        assert.ok(uploads.length >= 1, c.name);
        const versions = (await sim.requests()).filter((r) => r.at >= since && r.body).map((r) => r.body.app_ver);
        assert.ok(
          versions.every((v) => v === 2.1),
          `${c.name}: only the old program spoke to the service: ${versions}`,
        );
        assert.equal(versionOf(t.bin), 'wol terminal v2.1\n', c.name);
        assert.ok(sameBytes(t.bin, binaryPath), c.name);
        assert.ok(sameBytes(at(t, files.failed), nextBinaryPath), c.name);
        for (const name of [files.pending, files.ok, files.backup])
          assert.equal(has(t, name), false, `${c.name}: ${name}`);
        // The start-up check has no gateway: the restored program reports the rollback.
        const reports = await progressReached(sim, since, 5);
        assert.deepEqual(
          reports.map(brief),
          [
            {
              state: 5,
              reason: `新版本未通过自检（${run.stdout.match(rollbackAtStart)[1]} 秒前的升级），已在重新启动时回滚到旧版本`,
              from_ver: 2.1,
              to_ver: 0,
            },
          ],
          c.name,
        );
      } else {
        const reports = await progressReached(sim, since, 4);
        await waitForConnections(run, 1);
        assert.deepEqual(
          reports.map(brief),
          [{ state: 4, reason: '', from_ver: 9.9, to_ver: Number(c.completes) }],
          c.name,
        );
        if (c.rollbackFails) {
          assert.match(run.stdout, rollbackAtStart, c.name);
          assert.match(
            run.stdout,
            logfLine(`【更新】回滚失败: 找不到备份文件 ${join(programDir(t), files.backup)}`),
            c.name,
          );
        } else {
          assert.doesNotMatch(run.stdout, /开始回滚/, c.name);
        }
        assert.equal(starts(run), 1, c.name);
        assert.ok(sameBytes(t.bin, nextBinaryPath), c.name);
        assert.equal(has(t, files.failed), false, c.name);
        assert.equal(has(t, files.backup), c.backup, c.name);
        assert.equal(has(t, files.pending), false, c.name);
        // The record names the program that proved itself, whatever the marker said.
        assert.match(readFileSync(at(t, files.ok), 'utf8'), okRecord('9.9'), c.name);
        assert.match(run.stdout, passedLine, c.name);
      }
      for (const name of leftovers) assert.equal(has(t, name), false, `${c.name}: ${name} removed at the start`);
      await stop(run);
    }
  }));

// Answers each connection by closing it, counting them: a download that followed a redirect to
// another scheme would show here.
async function closingListener() {
  const server = net.createServer((s) => {
    server.accepted++;
    s.destroy();
  });
  server.accepted = 0;
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

test('refused and failed upgrades: their replies and reports, and the old program stays byte for byte', async () => {
  const g = await connectedTerminal();
  const ftp = await closingListener();
  try {
    const add = (name, source) => g.sim.addPackage({ name, ...source });
    const elf = (size, head = '7f454c46') => ({ generate: { size, head } });
    const pkgs = {
      next: await add('next', { path: nextBinaryPath }),
      small: await add('small', elf(1023)),
      other: await add('other', elf(300000)),
      slow: await add('slow', elf(262144)),
      // A program header for this processor whose program headers cannot be loaded: every check
      // passes, yet the system cannot start it.
      unstartable: await add('unstartable', elf(4096, unloadableHead())),
      foreign: await add('foreign', elf(4096, foreignHead().head)),
    };
    const { next } = pkgs;
    const errorPage = `<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>${'<p>upstream unavailable</p>'.repeat(60)}</body></html>`;
    const failed = (text) => `升级失败：${text}`;
    const cases = [
      { name: 'empty url', fields: { url: '' }, replies: ['升级失败：指令缺少下载地址。'] },
      { name: 'no url', extra: { omit: ['url'] }, replies: ['升级失败：指令缺少下载地址。'] },
      {
        name: 'blank sha256',
        fields: { sha256: '  ' },
        replies: ['升级失败：服务端未提供校验哈希，为保证安全已拒绝。'],
      },
      { name: 'url of one space', fields: { url: ' ' }, replies: [started(), failed('下载地址为空')], states: [5] },
      {
        name: 'bad server credential',
        extra: { servercode: { server_token_v2: 'ab'.repeat(32) } },
        replies: ['指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。'],
        upload: true,
      },
      { name: 'server time 301 s old', extra: { serverTimeOffset: -301 }, replies: [expired] },
      { name: 'server time 301 s ahead', extra: { serverTimeOffset: 301 }, replies: [expired] },
      {
        name: 'status 404',
        fault: ['next', { status: 404, raw: 'no such release' }],
        replies: [started(), failed('下载失败：服务器返回状态码 404')],
        states: [1, 5],
      },
      {
        name: 'HTML error page with status 200',
        fault: ['next', { status: 200, html: errorPage }],
        replies: [started(), failed('下载内容不是有效的程序文件（可能是网络错误页），已取消更新')],
        states: [1, 2, 5],
      },
      {
        name: '1023 bytes starting with the ELF magic',
        pkg: 'small',
        replies: [started(), failed('下载内容不是有效的程序文件（可能是网络错误页），已取消更新')],
        states: [1, 2, 5],
      },
      {
        name: 'wrong digest',
        fields: { sha256: wrongDigest },
        replies: [started(), failed(digestText(wrongDigest, next.sha256))],
        states: [1, 2, 5],
      },
      {
        name: 'digest shorter than 16',
        fields: { sha256: 'abc123' },
        replies: [started(), failed(digestText('abc123', next.sha256))],
        states: [1, 2, 5],
      },
      {
        name: 'wrong digest and size: the digest comes first',
        fields: { sha256: wrongDigest, size: next.size + 5 },
        replies: [started(), failed(digestText(wrongDigest, next.sha256))],
        states: [1, 2, 5],
      },
      {
        name: 'size mismatch',
        fields: { size: next.size + 1 },
        replies: [started(), failed(`下载内容大小不符（期望 ${next.size + 1} 实际 ${next.size}），已取消更新`)],
        states: [1, 2, 5],
      },
      // The announced size bounds the download: the read stops one byte past it.
      {
        name: 'longer than announced',
        fields: { size: 5 },
        replies: [started(), failed('下载内容大小不符（期望 5 实际超过 5），已取消更新')],
        states: [1, 5],
      },
      {
        name: '700 MB without a length, announced as 2000 bytes',
        fault: ['next', { generate: { size: 700 * 1024 * 1024, head: '7f454c46' } }],
        fields: { size: 2000 },
        replies: [started(), failed('下载内容大小不符（期望 2000 实际超过 2000），已取消更新')],
        states: [1, 5],
        maxSent: 64 * 1024 * 1024,
      },
      {
        name: 'negative size',
        fields: { size: -5 },
        replies: [started(), failed('升级包大小无效（-5），已取消更新')],
        states: [5],
      },
      {
        name: 'body cut short',
        fault: ['next', { truncateAt: 100000 }],
        replies: [started(), /^升级失败：(下载失败|读取下载数据失败): ./],
        states: [1, 5],
      },
      {
        name: 'a program for another processor, with its digest and size',
        pkg: 'foreign',
        replies: [
          started(),
          failed(
            `下载内容不是本机可运行的程序（${foreignHead().processor}，本机为 ${programProcessor()}），已取消更新`,
          ),
        ],
        states: [1, 2, 5],
      },
      // The later cases show that the process still works after it failed to start the new program.
      {
        name: 'a package that passes every check but cannot be started',
        pkg: 'unstartable',
        replies: [started(), /^升级失败：自动重启失败: ./],
        states: [1, 2, 3, 5, 5],
        firstReasons: ['新程序无法启动，已回滚到旧版本'],
        keptAsFailed: 'unstartable',
      },
      {
        name: 'redirect to another package is followed',
        fault: ['next', { redirect: { status: 302, location: pkgs.other.https } }],
        replies: [started(), failed(digestText(next.sha256, pkgs.other.sha256))],
        states: [1, 2, 5],
        downloads: { other: 1 },
      },
      {
        name: 'redirect to ftp is not followed',
        fault: ['next', { redirect: { status: 302, location: `ftp://127.0.0.1:${ftp.address().port}/wol-terminal` } }],
        replies: [started(), /^升级失败：下载失败/],
        states: [1, 5],
      },
      {
        name: 'a second command while a download runs',
        pkg: 'slow',
        fields: { sha256: wrongDigest },
        fault: ['slow', { delayMs: 4000 }],
        second: true,
        replies: [
          started(),
          '升级失败：已有升级任务正在进行，请等待当前升级完成。',
          failed(digestText(wrongDigest, pkgs.slow.sha256)),
        ],
        states: [1, 2, 5],
        log: '[更新] 已有升级正在进行，忽略重复的升级指令',
      },
    ];
    const counts = async () =>
      Object.fromEntries(await Promise.all(Object.keys(pkgs).map(async (n) => [n, (await g.sim.downloads(n)).length])));
    for (const c of cases) {
      const name = c.pkg ?? 'next';
      const before = await counts();
      const stderrBefore = g.run.stderr.length;
      if (c.fault) await g.sim.packageFault(...c.fault);
      await nextSecond();
      const since = Date.now();
      await g.sim.command(upgradeCommand(pkgs[name], c.fields, c.extra));
      if (c.second) {
        await upgradeReplies(g.sim, since, 1);
        await nextSecond();
        await g.sim.command(upgradeCommand(next));
      }
      const replies = await upgradeReplies(g.sim, since, c.replies.length);
      assert.equal(replies.length, c.replies.length, `${c.name}: ${JSON.stringify(replies)}`);
      c.replies.forEach((want, i) =>
        typeof want === 'string' ? assert.equal(replies[i], want, c.name) : assert.match(replies[i], want, c.name),
      );

      // Each failure of the download or the checks is reported with its text and the target.
      const reports = await progressSince(g.sim, since);
      const states = c.states ?? [];
      assert.deepEqual(
        reports.map((r) => r.state),
        states,
        c.name,
      );
      const fives = reports.filter((r) => r.state === 5);
      if (fives.length) {
        assert.deepEqual(
          fives.map((r) => r.reason),
          [...(c.firstReasons ?? []), replies.at(-1).slice('升级失败：'.length)],
          c.name,
        );
        assert.ok(
          fives.every((r) => r.to_ver === 9.9 && r.from_ver === 2.1),
          c.name,
        );
      }
      const downloads = await counts();
      const wanted = { ...before, [name]: before[name] + (states.includes(1) ? 1 : 0) };
      for (const [n, more] of Object.entries(c.downloads ?? {})) wanted[n] += more;
      assert.deepEqual(downloads, wanted, `${c.name}: downloads`);
      if (c.maxSent) {
        const sent = (await g.sim.downloads(name)).at(-1).sent;
        assert.ok(sent < c.maxSent, `${c.name}: ${sent} bytes sent`);
      }

      assert.ok(sameBytes(g.t.bin, binaryPath), `${c.name}: the program file is the old one`);
      for (const f of [files.fresh, files.pending, files.backup])
        assert.equal(has(g.t, f), false, `${c.name}: ${f} left behind`);
      if (c.keptAsFailed)
        assert.equal(sha256(readFileSync(at(g.t, files.failed))), pkgs[c.keptAsFailed].sha256, c.name);
      if (c.upload) {
        await waitUntil(
          async () => (await calls(g.sim, 'update_device', since)).length > 0,
          10000,
          `${c.name}: the background upload`,
        );
      }
      if (c.log) assert.ok(g.run.stderr.slice(stderrBefore).includes(c.log), c.name);
      await g.sim.clearFaults();
    }
    assert.equal(ftp.accepted, 0, 'no connection to the ftp address');
    assert.deepEqual([starts(g.run), g.run.code], [1, undefined], 'no restart, no end');
  } finally {
    ftp.close();
    await g.cleanup();
  }
});

test('accepted variants install: version 0 as the running version, size 0, an upper-case digest', async () => {
  const g = await connectedTerminal();
  try {
    const next = await g.sim.addPackage({ name: 'next', path: nextBinaryPath });
    const cases = [
      { name: 'version 0 means the running version', fields: { version: 0 }, to: '2.1' },
      { name: 'size 0 skips the length comparison', fields: { size: 0 }, to: '9.9' },
      { name: 'an upper-case digest matches', fields: { sha256: next.sha256.toUpperCase() }, to: '9.9' },
    ];
    let running = 2.1;
    let previous = binaryPath;
    for (const [i, c] of cases.entries()) {
      await nextSecond();
      const since = Date.now();
      await g.sim.command(upgradeCommand(next, c.fields));
      const reports = await progressReached(g.sim, since, 4);
      await waitForConnections(g.run, i + 2);
      await waitOnline(g.sim, g.statusTopic, reports.find((r) => r.state === 3).at);
      const to = Number(c.to);
      assert.deepEqual(await upgradeReplies(g.sim, since, 1), [started(c.to)], c.name);
      assert.deepEqual(
        reports.map(brief),
        [
          { state: 1, reason: '', from_ver: running, to_ver: to },
          { state: 2, reason: '', from_ver: running, to_ver: to },
          { state: 3, reason: '', from_ver: running, to_ver: to },
          { state: 4, reason: '', from_ver: 9.9, to_ver: to },
        ],
        c.name,
      );
      assert.ok(sameBytes(g.t.bin, nextBinaryPath), c.name);
      assert.ok(sameBytes(at(g.t, files.backup), previous), `${c.name}: the backup is the program it replaced`);
      // The record names the program installed (9.9), not the announced version.
      assert.match(readFileSync(at(g.t, files.ok), 'utf8'), okRecord('9.9'), c.name);
      assert.equal(has(g.t, files.pending), false, c.name);
      running = 9.9;
      previous = nextBinaryPath;
    }
    assert.equal(g.run.code, undefined);
  } finally {
    await g.cleanup();
  }
});

test('a republished upgrade command, as it was or with another url and digest, is refused and downloads nothing', async () => {
  const g = await connectedTerminal();
  try {
    const next = await g.sim.addPackage({ name: 'next', path: nextBinaryPath });
    const old = await g.sim.addPackage({ name: 'old', path: binaryPath });
    const bad = await g.sim.addPackage({ name: 'bad', generate: { size: 4096, head: '7f454c46' } });
    const rounds = [
      {
        name: 'after the first failed its digest check',
        first: upgradeCommand(bad, { sha256: wrongDigest }),
        other: next,
        program: binaryPath,
      },
      {
        name: 'after the first installed and the terminal restarted',
        first: upgradeCommand(next),
        other: old,
        program: nextBinaryPath,
        installs: true,
      },
    ];
    for (const r of rounds) {
      await nextSecond();
      const since = Date.now();
      const { command } = await g.sim.command(r.first);
      if (r.installs) {
        const reports = await progressReached(g.sim, since, 4);
        await waitOnline(g.sim, g.statusTopic, reports.find((x) => x.state === 3).at);
      } else {
        assert.deepEqual(
          await upgradeReplies(g.sim, since, 2),
          [started(), `升级失败：${digestText(wrongDigest, bad.sha256)}`],
          r.name,
        );
      }
      const downloads = async () =>
        Promise.all(['next', 'old', 'bad'].map(async (n) => (await g.sim.downloads(n)).length));
      const before = await downloads();
      const copiesSince = Date.now();
      await g.sim.command({ rawPayload: JSON.stringify(command) });
      await upgradeReplies(g.sim, copiesSince, 1);
      await g.sim.command({
        rawPayload: JSON.stringify({ ...command, url: r.other.http, sha256: r.other.sha256, size: r.other.size }),
      });
      assert.deepEqual(await upgradeReplies(g.sim, copiesSince, 2), [expired, expired], r.name);
      assert.deepEqual(await downloads(), before, `${r.name}: nothing downloaded`);
      assert.deepEqual(await progressSince(g.sim, copiesSince), [], r.name);
      assert.ok(sameBytes(g.t.bin, r.program), r.name);
    }
    assert.equal(g.run.code, undefined);
  } finally {
    await g.cleanup();
  }
});

test('a 200 MB download raises the peak memory by less than 16 MB', async () => {
  const g = await connectedTerminal();
  try {
    const big = await g.sim.addPackage({ name: 'big', generate: { size: 200 * 1024 * 1024, head: '7f454c46' } });
    const { pid } = g.run.child;
    const before = peakRssKb(pid);
    const since = Date.now();
    // A wrong digest: the whole package is read and checked, and nothing is installed.
    await g.sim.command(upgradeCommand(big, { sha256: wrongDigest }));
    const replies = await upgradeReplies(g.sim, since, 2, 180000);
    const after = peakRssKb(pid);
    console.log(
      `peak RSS (VmHWM) of the terminal: ${before} kB before, ${after} kB after a ${big.size}-byte download: +${after - before} kB`,
    );
    assert.deepEqual(replies, [started(), `升级失败：${digestText(wrongDigest, big.sha256)}`]);
    assert.deepEqual(
      (await g.sim.downloads('big')).map((d) => d.sent),
      [big.size],
    );
    assert.ok(after - before < 16 * 1024, `peak RSS grew by ${after - before} kB`);
    assert.ok(sameBytes(g.t.bin, binaryPath));
    assert.equal(has(g.t, files.fresh), false);
  } finally {
    await g.cleanup();
  }
});

test('SIGKILL at random moments of the replacement: the program path always holds a whole program, and the next start completes or runs the old one', () =>
  withCloudsim({}, async (sim, t) => {
    writeConfig(sim, t);
    const pkg = await sim.addPackage({ name: 'next', path: nextBinaryPath });
    const outcomes = [];
    for (let round = 0; round < 20; round++) {
      placeProgram(t);
      const first = await startOnline(sim, t);
      // Even rounds from report 2 (checks and swap), odd ones from report 3 (restart and the new
      // program's start-up).
      const [fromState, jitterMs] = round % 2 ? [3, 2500] : [2, 100];
      await nextSecond();
      const since = Date.now();
      await sim.command(upgradeCommand(pkg));
      await progressReached(sim, since, fromState);
      const delay = Math.floor(Math.random() * jitterMs);
      await new Promise((r) => setTimeout(r, delay));
      // Everything the terminal started dies with it (the update's watcher too), as at a power cut.
      killGroup(first);
      await first.exited;
      const seen = (await progressSince(sim, since)).map((r) => r.state);
      const what = `round ${round}: killed ${delay} ms after report ${fromState} (reports ${seen})`;

      const version = versionOf(t.bin);
      assert.match(version, /^wol terminal v(2\.1|9\.9)\n$/, `${what}: the program path holds ${version}`);
      const restartedAt = Date.now();
      const second = await startOnline(sim, t);
      const [upload] = await calls(sim, 'update_device', restartedAt);
      assert.equal(version, `wol terminal v${upload.app_ver}\n`, `${what}: the program that runs is the program file`);
      if (upload.app_ver === 9.9) {
        assert.ok(sameBytes(t.bin, nextBinaryPath), what);
        await waitUntil(
          async () => (await progressSince(sim, since)).some((r) => r.state === 4) || has(t, files.ok),
          10000,
          `${what}: the self-check passed`,
        );
        assert.equal(has(t, files.pending), false, what);
      } else {
        assert.ok(sameBytes(t.bin, binaryPath), what);
        const falseSuccess = (await progressSince(sim, restartedAt)).filter((r) => r.state === 4);
        assert.deepEqual(falseSuccess, [], `${what}: the old program reports no success`);
      }
      outcomes.push(`${what}: next start ran v${upload.app_ver}`);
      await stop(second);
    }
    console.log(outcomes.join('\n'));
  }));
