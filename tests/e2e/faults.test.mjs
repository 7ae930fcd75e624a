// The terminal under faults from outside: a broker that goes away and comes back many times, a
// process killed while task commands flow, a full disk during a save, and a process frozen for a
// while. Each scenario waits for conditions, not for fixed times.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, closeSync, existsSync, openSync, readFileSync, unlinkSync, watch, writeSync } from 'node:fs';
import { join } from 'node:path';
import { commandAndReply, connectedTerminal, repliesSince, udpListener, waitUntil } from './lib/gateway.mjs';
import { startCloudsim } from './lib/cloudsim.mjs';
import { killAll, scratchTerminal, startTerminal, startupReconciled } from './lib/terminal.mjs';

afterEach(killAll);

const isRoot = process.getuid?.() === 0;
const connected = /\[MQTT\] 连接成功，订阅主题：wol\/demo\n/;

// Resident memory of process `pid` in kB.
function rssKb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]);
}

// Waits until the retained status on `statusTopic` says online and was published at or after
// `since`. Generous: the broker client's own reconnection waits a growing while between tries.
async function waitOnlineSince(sim, statusTopic, since, ms = 60000) {
  await waitUntil(
    async () => {
      const entry = (await sim.retained())[statusTopic];
      return entry !== undefined && entry.at >= since && JSON.parse(entry.payload).status === 1;
    },
    ms,
    `the online status published after ${new Date(since).toISOString()}`,
  );
}

// A small seeded generator (mulberry32), so a failing run can be replayed with its seed.
function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The tasks file parsed; fails the test (naming the text) when it is not one whole JSON document.
function readTasksFile(path) {
  const text = readFileSync(path, 'utf8');
  try {
    return JSON.parse(text);
  } catch (e) {
    assert.fail(`${path} is not whole JSON (${e.message}):\n${text.slice(0, 2000)}`);
  }
}

const reportsOf = async (sim, endpoint) => (await sim.reports()).filter((r) => r.endpoint === endpoint);
// A task that is not due during the test.
const laterTask = (id) => ({
  id,
  mac: `02:00:00:00:${(id >> 8).toString(16).padStart(2, '0')}:${(id & 255).toString(16).padStart(2, '0')}`,
  showname: `pc${id}`,
  type: 'once',
  dueIn: 86400,
});

// Under AddressSanitizer freed memory waits in a quarantine that would read as growth here; without
// it the resident size is a fair measure again, and the sanitizer's own leak check at the normal
// stop at the end covers what it can tell better.
const noQuarantine = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') };

test('the broker stopped and started 20 times: back online after each start, memory flat', async (t) => {
  const g = await connectedTerminal({ env: noQuarantine });
  try {
    const pid = g.run.child.pid;
    let afterSecond = 0;
    for (let round = 1; round <= 20; round++) {
      await g.sim.stopBroker();
      const since = Date.now();
      await g.sim.startBroker();
      await waitOnlineSince(g.sim, g.statusTopic, since);
      t.diagnostic(`round ${round}: online again ${Date.now() - since} ms after the start, VmRSS ${rssKb(pid)} kB`);
      if (round === 2) afterSecond = rssKb(pid);
    }
    const afterLast = rssKb(pid);
    // The broker client reconnects by itself; the watch loop's own reconnection (whose delay
    // keeps growing) shows only when a tick found the client between its attempts.
    t.diagnostic(`watch loop reconnections: ${(g.run.stderr.match(/\[MQTT\] 连接中断: /g) ?? []).length}`);
    assert.ok(
      afterLast - afterSecond < 8 * 1024,
      `VmRSS grew from ${afterSecond} kB after round 2 to ${afterLast} kB after round 20`,
    );
    // Still hears its commands on the last connection.
    const reply = await commandAndReply(g.sim, { code: 100021, taskId: 999 });
    assert.equal(reply.reply.msg, '本地无该任务，已确认：#999');
    g.run.child.kill('SIGINT');
    await g.run.exited;
    assert.deepEqual(
      { code: g.run.code, signal: g.run.signal },
      { code: 0, signal: null },
      `the stop after the rounds; stderr ends:\n${g.run.stderr.slice(-3000)}`,
    );
  } finally {
    await g.cleanup();
  }
});

test('SIGKILL at random moments during 200 task commands loses no acknowledged change', async (t) => {
  const seed = Number(process.env.WOL_FAULT_SEED ?? Date.now() % 2 ** 31);
  t.diagnostic(`seed ${seed} (replay with WOL_FAULT_SEED=${seed})`);
  const random = seededRandom(seed);
  const listener = await udpListener(0);
  const args = ['-i', 'lo', '-b', '127.0.0.1', '-p', String(listener.port)];
  const g = await connectedTerminal({ args });
  const tasksFile = join(g.t.dir, 'tasks_local.json');
  const startAgain = async () => {
    const startedAt = Date.now();
    g.run = startTerminal(g.t.bin, args, { cwd: g.t.dir, env: { SSL_CERT_FILE: g.sim.ca } });
    await g.run.waitFor(connected, 20000, 'stderr');
    await waitOnlineSince(g.sim, g.statusTopic, startedAt, 20000);
  };
  try {
    await g.run.waitFor(startupReconciled, 10000, 'stderr');
    const total = 200;
    // The kills come before the last 30 commands, so the last ones reach a running terminal.
    const killAt = Array.from({ length: 4 }, () => 10 + Math.floor(random() * (total - 40))).sort((x, y) => x - y);
    const synced = []; // ids a sync was sent for, not yet chosen for deletion
    const deleteSent = new Set();
    let nextId = 1;
    let last;
    // What the service has heard and the replies said so far.
    const acknowledged = async () => {
      const added = new Set((await reportsOf(g.sim, 'task_ack')).map((r) => r.body.task_id));
      const removed = new Set((await reportsOf(g.sim, 'task_ack_delete')).map((r) => r.body.task_id));
      for (const m of await repliesSince(g.sim, 0)) {
        const msg = m.reply.msg ?? '';
        let hit = /^定时任务已登记：#(\d+)，/.exec(msg);
        if (hit) added.add(Number(hit[1]));
        hit = /^定时任务已删除：#(\d+)$/.exec(msg);
        if (hit) removed.add(Number(hit[1]));
      }
      return { added, removed };
    };
    const check = async (when) => {
      const ids = new Set(readTasksFile(tasksFile).tasks.map((task) => task.id));
      const { added, removed } = await acknowledged();
      for (const id of added) {
        if (!deleteSent.has(id))
          assert.ok(ids.has(id), `${when}: acknowledged task #${id} missing from tasks_local.json (seed ${seed})`);
      }
      for (const id of removed)
        assert.ok(!ids.has(id), `${when}: task #${id} is back after its delete was acknowledged (seed ${seed})`);
      return { added, removed };
    };
    const nextCommand = () => {
      if (synced.length > 0 && random() < 0.25) {
        const [id] = synced.splice(Math.floor(random() * synced.length), 1);
        deleteSent.add(id);
        last = { code: 100021, taskId: id };
      } else {
        const id = nextId++;
        synced.push(id);
        last = { code: 100020, task: laterTask(id) };
      }
      return last;
    };
    let sent = 0;
    while (sent < total) {
      if (killAt.length > 0 && sent >= killAt[0]) {
        killAt.shift();
        // A burst the terminal is still working through when the kill comes.
        const burst = Array.from({ length: 2 + Math.floor(random() * 10) }, nextCommand);
        sent += burst.length;
        const published = Promise.all(burst.map((c) => g.sim.command(c)));
        await new Promise((r) => setTimeout(r, Math.floor(random() * 15)));
        g.run.child.kill('SIGKILL');
        await published;
        await g.run.exited;
        const { added, removed } = await check(`killed after command ${sent}`);
        t.diagnostic(
          `killed after command ${sent}: ${added.size} syncs and ${removed.size} deletes acknowledged so far`,
        );
        await startAgain();
      } else {
        await g.sim.command(nextCommand());
        sent++;
        if (random() < 0.2) await new Promise((r) => setTimeout(r, Math.floor(random() * 30)));
      }
    }
    // The last command was sent to a running terminal, which handles them in order.
    const lastId = last.code === 100020 ? last.task.id : last.taskId;
    const lastReply =
      last.code === 100020
        ? new RegExp(`^定时任务已登记：#${lastId}，`)
        : new RegExp(`^(定时任务已删除|本地无该任务，已确认)：#${lastId}$`);
    await waitUntil(
      async () => (await repliesSince(g.sim, 0)).some((m) => lastReply.test(m.reply.msg ?? '')),
      60000,
      `the reply to the last command (#${lastId})`,
    );
    const { added, removed } = await check('at the end');
    assert.ok(
      added.size > 0 && removed.size > 0,
      `some syncs (${added.size}) and deletes (${removed.size}) were acknowledged`,
    );
    assert.equal(g.run.stderr.includes('保存失败'), false);
  } finally {
    listener.close();
    await g.cleanup();
  }
});

// The once-only record (.wol_used_credentials): a header line, then "<unix ms> <key> <FNV-1a of
// the text before it, 8 hex digits>" a line. The key of a signed command is "user <time>
// <SHA-256 of its signature>".
const ledgerHeader = 'wol-used-credentials 2\n';
function fnv1a(text) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}
const ledgerRecord = (at, key) => `${at} ${key} ${fnv1a(`${at} ${key}`).toString(16).padStart(8, '0')}\n`;
const commandKey = (cmd) => `user ${cmd.time} ${createHash('sha256').update(cmd.sign_v2).digest('hex')}`;

// Every record of the file, which must be whole: the header, then only records whose checksum
// holds (a compaction renames a whole file over it, and an append is never cut by a kill).
function ledgerKeys(path) {
  const text = readFileSync(path, 'utf8');
  assert.ok(text.startsWith(ledgerHeader), `${path} starts with its header`);
  const keys = new Set();
  for (const line of text.slice(ledgerHeader.length).split('\n').slice(0, -1)) {
    const [, at, key] = /^(-?\d+) (.*) [0-9a-f]{8}$/.exec(line) ?? [];
    assert.equal(ledgerRecord(at, key), `${line}\n`, `a whole record in ${path}`);
    keys.add(key);
  }
  return keys;
}

test("SIGKILL during the once-only record's compaction: the file stays whole, a replay is refused after every restart", async (t) => {
  const seed = Number(process.env.WOL_FAULT_SEED ?? Date.now() % 2 ** 31);
  t.diagnostic(`seed ${seed} (replay with WOL_FAULT_SEED=${seed})`);
  const random = seededRandom(seed);
  const g = await connectedTerminal();
  const ledger = join(g.t.dir, '.wol_used_credentials');
  try {
    const sent = [];
    for (let i = 0; i < 10; i++) {
      const { command } = await g.sim.command({ code: 100021, taskId: 900 + i });
      sent.push(command);
    }
    await waitUntil(
      async () => (await repliesSince(g.sim, 0)).length >= sent.length,
      20000,
      'the replies to the ten commands',
    );
    g.run.child.kill('SIGINT');
    await g.run.exited;
    // Fresh records of other commands, so the start's compaction has some megabytes to write.
    const now = Date.now();
    let padding = '';
    for (let i = 0; i < 60000; i++) padding += ledgerRecord(now, `user ${now} padding-${i}`);
    appendFileSync(ledger, padding);

    const start = () => startTerminal(g.t.bin, [], { cwd: g.t.dir, env: { SSL_CERT_FILE: g.sim.ca } });
    let cut = 0;
    const rounds = 8;
    for (let round = 1; round <= rounds; round++) {
      // Killed once the compaction has begun (its file beside the record is there): at once in
      // every other round, else a little later.
      const compacting = new Promise((resolve) => {
        const watcher = watch(g.t.dir, (event, name) => {
          if (name === '.wol_used_credentials.tmp') {
            watcher.close();
            resolve();
          }
        });
      });
      g.run = start();
      await Promise.race([compacting, g.run.exited]);
      const delay = round % 2 === 1 ? 0 : 1 + Math.floor(random() * 10);
      if (delay > 0) await new Promise((r) => setTimeout(r, delay));
      g.run.child.kill('SIGKILL');
      await g.run.exited;
      const leftOver = existsSync(`${ledger}.tmp`);
      cut += leftOver ? 1 : 0;
      t.diagnostic(`round ${round}: killed ${delay} ms into the compaction, ${leftOver ? 'cut short' : 'done'}`);
      const keys = ledgerKeys(ledger);
      for (const cmd of sent) assert.ok(keys.has(commandKey(cmd)), `round ${round}: the record of command ${cmd.time}`);
    }
    t.diagnostic(`${cut} of ${rounds} compactions cut short`);
    assert.ok(cut > 0, 'some kills came before the rename');

    const since = Date.now();
    g.run = start();
    await g.run.waitFor(connected, 20000, 'stderr');
    await waitOnlineSince(g.sim, g.statusTopic, since, 20000);
    for (const cmd of sent) await g.sim.command({ rawPayload: JSON.stringify(cmd) });
    await waitUntil(
      async () => (await repliesSince(g.sim, since)).length >= sent.length,
      20000,
      'the replies to the ten copies',
    );
    for (const m of await repliesSince(g.sim, since))
      assert.equal(m.reply.msg, '指令错误：服务器凭证已过期，请重新发送指令。');
    assert.equal(g.run.stderr.match(/\[MQTT\] 拒绝：重复的指令/g)?.length, sent.length);
    assert.equal(ledgerKeys(ledger).size, sent.length + 60000);
  } finally {
    await g.cleanup();
  }
});

// The terminal runs from a directory that is a small tmpfs of a mount namespace of its own: the
// binary is bound onto a file there, so the state files beside it land on the tmpfs. The test
// reaches that directory through /proc/<pid>/root.
test(
  'a full disk during a save: the reply says so, no acknowledgement, the old file stays whole',
  { skip: !isRoot && 'needs root' },
  async () => {
    const sim = await startCloudsim();
    const t = scratchTerminal();
    const dir = join(t.dir, 'small');
    execFileSync('mkdir', [dir]);
    const script = `mount -t tmpfs -o size=1m,mode=0700 wol-small "$1" && touch "$1/wol-terminal" && mount --bind "$2" "$1/wol-terminal" && cd "$1" && cat > config.json && exec ./wol-terminal`;
    const config = JSON.stringify({ api_base: sim.base(), user: 'demo' });
    let run;
    try {
      run = startTerminal('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', dir, t.bin], {
        cwd: t.dir,
        stdin: 'pipe',
        env: { SSL_CERT_FILE: sim.ca },
      });
      run.child.stdin.end(config);
      await run.waitFor(connected, 20000, 'stderr');
      await run.waitFor(startupReconciled, 10000, 'stderr');
      const inside = `/proc/${run.child.pid}/root${dir}`;
      const jiqima = JSON.parse(readFileSync(join(inside, 'config.json'), 'utf8')).jiqima;
      await waitOnlineSince(sim, `wol/demo/Status/${jiqima}`, 0, 10000);
      const tasksFile = join(inside, 'tasks_local.json');

      const first = await commandAndReply(sim, { code: 100020, task: laterTask(1) });
      assert.match(first.reply.msg, /^定时任务已登记：#1，/);
      const before = readFileSync(tasksFile, 'utf8');
      assert.deepEqual(
        readTasksFile(tasksFile).tasks.map((task) => task.id),
        [1],
      );

      // Fill the tmpfs to the last byte.
      const filler = join(inside, 'filler');
      const fd = openSync(filler, 'w');
      try {
        for (const size of [65536, 4096, 1]) {
          const chunk = Buffer.alloc(size, 0x78);
          for (;;) {
            try {
              writeSync(fd, chunk);
            } catch (e) {
              if (e.code !== 'ENOSPC') throw e;
              break;
            }
          }
        }
      } finally {
        closeSync(fd);
      }

      const acksBefore = (await reportsOf(sim, 'task_ack')).length;
      const failed = await commandAndReply(sim, { code: 100020, task: laterTask(2) });
      assert.match(failed.reply.msg, /^指令错误：定时任务保存失败：/);
      assert.equal((await reportsOf(sim, 'task_ack')).length, acksBefore, 'no acknowledgement');
      assert.equal(readFileSync(tasksFile, 'utf8'), before, 'the old file stays as it was');
      assert.match(run.stderr, /\[定时任务\] 写本地调度表失败: /);
      const deleteFailed = await commandAndReply(sim, { code: 100021, taskId: 1 });
      assert.match(deleteFailed.reply.msg, /^指令错误：定时任务保存失败：/);
      assert.equal((await reportsOf(sim, 'task_ack_delete')).length, 0, 'no acknowledgement of the delete');
      assert.equal(readFileSync(tasksFile, 'utf8'), before);

      // With room again the next command saves and is acknowledged.
      unlinkSync(filler);
      const again = await commandAndReply(sim, { code: 100020, task: laterTask(3) });
      assert.match(again.reply.msg, /^定时任务已登记：#3，/);
      assert.ok(readTasksFile(tasksFile).tasks.some((task) => task.id === 3));
      assert.ok((await reportsOf(sim, 'task_ack')).some((r) => r.body.task_id === 3));
    } finally {
      // The tmpfs lives only in the terminal's namespace and goes with it.
      if (run) {
        run.child.kill('SIGKILL');
        await run.exited;
      }
      t.cleanup();
      await sim.stop();
    }
  },
);

// While it is frozen the broker either keeps the connection (a command sent meanwhile waits in
// it) or drops it (the terminal finds out when it runs again and connects anew).
const freezes = [
  { name: 'the broker keeps the connection', dropped: false },
  { name: 'the broker drops the connection meanwhile', dropped: true },
];
for (const f of freezes) {
  test(`frozen by SIGSTOP for a while, then SIGCONT (${f.name}): online again and answering commands`, async () => {
    const listener = await udpListener(0);
    const g = await connectedTerminal({ args: ['-i', 'lo', '-b', '127.0.0.1', '-p', String(listener.port)] });
    try {
      g.run.child.kill('SIGSTOP');
      const since = Date.now();
      if (f.dropped) {
        await g.sim.stopBroker();
        await g.sim.startBroker();
      } else {
        await g.sim.command({ code: 100021, taskId: 999 });
      }
      await new Promise((r) => setTimeout(r, 5000));
      const continuedAt = Date.now();
      g.run.child.kill('SIGCONT');
      if (f.dropped) {
        await waitOnlineSince(g.sim, g.statusTopic, continuedAt);
      } else {
        await waitUntil(
          async () => (await repliesSince(g.sim, since)).some((m) => m.reply.msg === '本地无该任务，已确认：#999'),
          30000,
          'the reply to the command sent while frozen',
        );
        await waitOnlineSince(g.sim, g.statusTopic, 0, 30000);
      }
      const reply = await commandAndReply(g.sim, { code: 100001, mac: '01:23:45:67:89:AB' });
      assert.equal(reply.reply.msg, '指令正确：远程开机指令已执行。');
      await waitUntil(async () => listener.packets.length >= 1, 10000, 'the wake packets');
      assert.equal(g.run.code, undefined, 'still running');
    } finally {
      listener.close();
      await g.cleanup();
    }
  });
}
