import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  commandAndReply,
  connectedTerminal,
  magicPacketFor,
  udpListener,
  waitOnline,
  waitUntil,
  wakePacketsAtLoopback,
  withCloudsim,
} from './lib/gateway.mjs';
import { killAll, startTerminal, startupReconciled } from './lib/terminal.mjs';

afterEach(killAll);

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the terminal of `g` again in its directory and waits until it hears its commands
// (commands sent before it goes online go unheard).
async function startAgain(g, args) {
  const startedAt = Date.now();
  g.run = startTerminal(g.t.bin, args, { cwd: g.t.dir, env: { SSL_CERT_FILE: g.sim.ca } });
  await g.run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
  await waitOnline(g.sim, g.statusTopic, startedAt);
  return g.run;
}

// Stops the terminal of `g` with SIGINT and starts it again.
async function restart(g, args) {
  g.run.child.kill('SIGINT');
  await g.run.exited;
  return startAgain(g, args);
}

// A UDP listener and a connected terminal that sends its wake packets there (on `lo` only with
// `loopbackOnly`, eleven packets a run).
async function terminalWithListener({ loopbackOnly = false } = {}) {
  const listener = await udpListener(0);
  const args = [...(loopbackOnly ? ['-i', 'lo'] : []), '-b', '127.0.0.1', '-p', String(listener.port)];
  const g = await connectedTerminal({ args });
  const cleanup = async () => {
    listener.close();
    await g.cleanup();
  };
  return { listener, args, g, cleanup };
}

const reportsOf = async (sim, endpoint) => (await sim.reports()).filter((r) => r.endpoint === endpoint);

test('a once task synced by command runs at its moment, reports, stays off after a restart, and is deleted', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener();
  const tasksFile = join(g.t.dir, 'tasks_local.json');
  try {
    await g.run.waitFor(startupReconciled, 10000, 'stderr');
    const reply = await commandAndReply(g.sim, {
      code: 100020,
      task: { id: 41, mac: '01:23:45:67:89:AB', showname: 'desk', type: 'once', dueIn: 4 },
    });
    const [serverTask] = await g.sim.tasks();
    assert.equal(reply.reply.msg, `定时任务已登记：#41，下次执行 ${serverTask.next_run}`);
    assert.equal(reply.reply.type, '定时任务');
    const [ack] = await reportsOf(g.sim, 'task_ack');
    assert.deepEqual(ack.body, { task_id: 41, ack_token: serverTask.ack_token });
    assert.equal(serverTask.acked, true);
    const stored = readJson(tasksFile).tasks;
    assert.equal(stored.length, 1);
    assert.equal(stored[0].mac, '01:23:45:67:89:ab');
    assert.equal(stored[0].enabled, true);
    assert.ok(g.run.stderr.includes(`[定时任务] 已登记 #41 desk MAC=01:23:45:67:89:ab 下次=${serverTask.next_run}`));

    const dueAt = Date.parse(serverTask.next_run.replace(' ', 'T') + 'Z');
    await waitUntil(async () => (await reportsOf(g.sim, 'task_done')).length === 1, 15000, 'the task report');
    assert.equal(listener.packets.length, wakePacketsAtLoopback);
    assert.ok(listener.packets.every((p) => p.equals(magicPacketFor('01:23:45:67:89:ab'))));
    const [wake] = await reportsOf(g.sim, 'wake_result');
    assert.deepEqual(wake.body, { mac: '01:23:45:67:89:ab', ok: 1, detail: '唤醒包已发送', type: '定时开机' });
    const firstPacketAt = listener.times[0];
    assert.ok(firstPacketAt >= dueAt, `ran ${dueAt - firstPacketAt} ms early`);
    assert.ok(firstPacketAt < dueAt + 2000, `ran ${firstPacketAt - dueAt} ms late`);
    const [done] = await reportsOf(g.sim, 'task_done');
    assert.deepEqual(done.body, { task_id: 41, ok: 1, detail: '唤醒包已发送' });
    assert.ok(done.at >= wake.at, 'the wake record goes first');
    assert.match(g.run.stderr, /\[定时任务\] 执行 #41 desk MAC=01:23:45:67:89:ab\n.*\[定时任务\] #41 执行成功\n/s);

    const ran = readJson(tasksFile).tasks[0];
    assert.equal(ran.enabled, false);
    assert.match(ran.last_run, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(ran.next_run, serverTask.next_run);

    // The service still lists it as active; the local run keeps it off.
    await restart(g, args);
    await g.run.waitFor(/\[定时任务\] 启动对账完成：服务端 1 条，新增 0，移除 0\n/, 10000, 'stderr');
    assert.ok(g.run.stderr.includes('[定时任务] 已加载本地调度表：1 条'));
    await sleep(2500);
    assert.equal(listener.packets.length, wakePacketsAtLoopback, 'no second run');
    assert.equal((await reportsOf(g.sim, 'task_done')).length, 1);
    assert.equal(readJson(tasksFile).tasks[0].enabled, false);

    const deleted = await commandAndReply(g.sim, { code: 100021, taskId: 41 });
    assert.equal(deleted.reply.msg, '定时任务已删除：#41');
    assert.deepEqual(readJson(tasksFile).tasks, []);
    const again = await commandAndReply(g.sim, { code: 100021, taskId: 41 });
    assert.equal(again.reply.msg, '本地无该任务，已确认：#41');
    const acks = await reportsOf(g.sim, 'task_ack_delete');
    assert.deepEqual(
      acks.map((a) => a.body.task_id),
      [41, 41],
    );
  } finally {
    await cleanup();
  }
});

test('with the API failing a due task still runs; its report waits in the pending file across a restart', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener({ loopbackOnly: true });
  const pendingFile = join(g.t.dir, 'tasks_local.json.pending');
  try {
    await g.run.waitFor(startupReconciled, 10000, 'stderr');
    for (const endpoint of ['wake_result', 'task_done']) await g.sim.fault({ endpoint, status: 500, times: 1000 });
    await commandAndReply(g.sim, {
      code: 100020,
      task: { id: 7, mac: '01:23:45:67:89:ab', showname: 'nas', type: 'daily', run_time: '03:00', dueIn: 2 },
    });
    await g.run.waitFor(
      /\[定时任务\] 任务状态回传失败，已入队待补报: .*\n.*\[定时任务\] 上报失败已入队待补报：#7\n/,
      15000,
      'stderr',
    );
    assert.equal(listener.packets.length, 11);
    assert.match(g.run.stderr, /\[定时任务\] 唤醒记录上报失败: /);
    const [queued] = readJson(pendingFile);
    const task = readJson(join(g.t.dir, 'tasks_local.json')).tasks[0];
    assert.deepEqual(queued, {
      task_id: 7,
      ok: 1,
      detail: '唤醒包已发送',
      mac: '01:23:45:67:89:ab',
      executed: task.last_run,
    });
    assert.match(task.next_run, / 03:00:00$/, 'a daily task moves on to its next HH:MM');
    assert.equal(task.enabled, true);

    await restart(g, args);
    assert.ok(g.run.stderr.includes('[定时任务] 待补报队列：1 条'));
    const restartedAt = Date.now();
    await g.sim.clearFaults();
    await g.run.waitFor(/\[定时任务\] 补报成功：#7\n/, 45000, 'stderr');
    assert.ok(Date.now() - restartedAt > 20000, 'delivered by the 30-second flush');
    assert.equal(existsSync(pendingFile), false);
    const delivered = (await reportsOf(g.sim, 'task_done')).at(-1);
    assert.deepEqual(delivered.body, { task_id: 7, ok: 1, detail: '唤醒包已发送' });
  } finally {
    await cleanup();
  }
});

// A run is saved before its packets go out, but a service that has not caught up with it still
// lists the time it ran for, and the restart's reconciliation brings that time back: the task is
// not run for it again. cloudsim, as a service, moves a task on when it is reported done; here it
// is told not to, to be the list that lags.
test('a daily task that ran is not run again after a SIGKILL while the service still lists the time it ran for', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener({ loopbackOnly: true });
  const tasksFile = join(g.t.dir, 'tasks_local.json');
  const hhmm = (ms) => new Date(ms).toISOString().slice(11, 16);
  const daily = (id) => ({
    id,
    mac: '01:23:45:67:89:ab',
    showname: 'nas',
    type: 'daily',
    run_time: hhmm(Date.now() + 3000),
    dueIn: 3,
  });
  try {
    await g.run.waitFor(startupReconciled, 10000, 'stderr');
    await g.sim.settings({ tasksMoveOnDone: false });
    await commandAndReply(g.sim, { code: 100020, task: daily(9) });
    const [listed] = await g.sim.tasks();
    await waitUntil(async () => (await reportsOf(g.sim, 'task_done')).length === 1, 15000, 'the run');
    assert.equal(listener.packets.length, 11);
    const ran = readJson(tasksFile).tasks[0];
    assert.ok(ran.next_run > listed.next_run, `moved on to ${ran.next_run}`);
    assert.equal((await g.sim.tasks())[0].next_run, listed.next_run, "the service's list lags");

    g.run.child.kill('SIGKILL');
    await g.run.exited;
    await startAgain(g, args);
    await g.run.waitFor(/\[定时任务\] 启动对账完成：服务端 1 条，新增 0，移除 0\n/, 10000, 'stderr');
    await sleep(2500);
    assert.equal(listener.packets.length, 11, 'no second run');
    assert.equal((await reportsOf(g.sim, 'task_done')).length, 1);
    const skipped = `[定时任务] #9 已于 ${ran.last_run} 执行过（到期 ${listed.next_run}），不再重复执行，下次=${ran.next_run}\n`;
    assert.ok(g.run.stderr.includes(skipped), g.run.stderr);
    assert.equal(readJson(tasksFile).tasks[0].next_run, ran.next_run);

    // As a service does, cloudsim moves a task reported done on to its next occurrence: the
    // terminal's own next run.
    await g.sim.settings({ tasksMoveOnDone: true });
    await commandAndReply(g.sim, { code: 100020, task: daily(10) });
    await waitUntil(async () => (await reportsOf(g.sim, 'task_done')).length === 2, 15000, 'the second task');
    const local = readJson(tasksFile).tasks.find((t) => t.id === 10);
    assert.equal((await g.sim.tasks()).find((t) => t.id === 10).next_run, local.next_run);
  } finally {
    await cleanup();
  }
});

test('the start-up reconciliation makes the server list the schedule and keeps what only the terminal knows', async () => {
  const g = await connectedTerminal();
  const tasksFile = join(g.t.dir, 'tasks_local.json');
  try {
    await g.run.waitFor(/\[定时任务\] 启动对账完成：服务端 0 条，新增 0，移除 0\n/, 10000, 'stderr');
    g.run.child.kill('SIGINT');
    await g.run.exited;
    const local = (id, fields) => ({
      id,
      mac: `aa:bb:cc:dd:ee:0${id}`,
      showname: `pc${id}`,
      type: 'daily',
      run_time: '03:00',
      week_days: '',
      exec_time: '',
      next_run: '2099-01-01 03:00:00',
      enabled: true,
      ...fields,
    });
    writeFileSync(
      tasksFile,
      JSON.stringify({
        version: 1,
        synced_at: '',
        tasks: [
          local(1, { type: 'once', enabled: false, last_run: '2026-01-01 08:00:00' }),
          local(2, { last_run: '2026-01-02 03:00:00' }),
          local(3, {}),
        ],
      }),
    );
    const server = (id, fields) => ({
      id,
      mac: `AA:BB:CC:DD:EE:0${id}`,
      showname: `pc${id}`,
      type: 'daily',
      run_time: '04:00',
      next_run: '2099-01-02 04:00:00',
      status: 1,
      ...fields,
    });
    await g.sim.fault({
      endpoint: 'pull_tasks',
      code: 200,
      msg: 'ok',
      data: [
        server(1, { type: 'once', last_run: '', enabled: true }),
        server(2, { next_run_ts: 4070923200, last_run: '2000-01-01 00:00:00' }),
        server(5, { type: 'weekly', week_days: '1,3', status: undefined }),
        server(5, { type: 'weekly', week_days: '1,3', showname: 'later', status: undefined }),
        server(6, { status: 0 }),
        server(7, { id: '7' }),
        server(8, { mac: '' }),
        'not a task',
        { server_ts: Math.floor(Date.now() / 1000) },
      ],
    });
    g.run = startTerminal(g.t.bin, [], { cwd: g.t.dir, env: { SSL_CERT_FILE: g.sim.ca } });
    await g.run.waitFor(/\[定时任务\] 启动对账完成：服务端 5 条，新增 2，移除 1\n/, 20000, 'stderr');
    assert.ok(g.run.stderr.includes('[定时任务] 已加载本地调度表：3 条'));
    const doc = readJson(tasksFile);
    assert.match(doc.synced_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    const byId = Object.fromEntries(doc.tasks.map((t) => [t.id, t]));
    assert.deepEqual(
      doc.tasks.map((t) => t.id),
      [1, 2, 5, 6],
    );
    assert.deepEqual(byId[1], {
      id: 1,
      mac: 'aa:bb:cc:dd:ee:01',
      showname: 'pc1',
      type: 'once',
      run_time: '04:00',
      week_days: '',
      exec_time: '',
      next_run: '2099-01-02 04:00:00',
      enabled: false,
      last_run: '2026-01-01 08:00:00',
    });
    assert.equal(byId[2].last_run, '2026-01-02 03:00:00');
    assert.equal(byId[2].next_run, '2099-01-02 04:00:00');
    assert.equal(byId[2].next_run_ts, 4070923200);
    assert.equal(byId[2].run_time, '04:00');
    assert.equal(byId[5].showname, 'later');
    assert.equal(byId[5].enabled, true);
    assert.equal(byId[6].enabled, false);
  } finally {
    await g.cleanup();
  }
});

test('a failed start-up reconciliation leaves the schedule as it is', async () => {
  const g = await connectedTerminal();
  const tasksFile = join(g.t.dir, 'tasks_local.json');
  try {
    await g.run.waitFor(startupReconciled, 10000, 'stderr');
    const kept = JSON.stringify({
      version: 1,
      synced_at: '2026-01-01 00:00:00',
      tasks: [
        {
          id: 3,
          mac: 'aa:bb:cc:dd:ee:03',
          showname: '',
          type: 'once',
          run_time: '',
          week_days: '',
          exec_time: '',
          next_run: '2099-01-01 00:00:00',
          enabled: true,
        },
      ],
    });
    const cases = [
      { fault: { status: 500 }, log: /\[定时任务\] 启动对账失败（网络）: 请求 \S+Api\/pull_tasks 返回状态码 500\n/ },
      { fault: { code: '200', msg: 'busy', data: [] }, log: /\[定时任务\] 启动对账失败: busy\n/ },
      { fault: { code: 403, msg: '拒绝', data: [] }, log: /\[定时任务\] 启动对账失败: 拒绝\n/ },
    ];
    for (const c of cases) {
      g.run.child.kill('SIGINT');
      await g.run.exited;
      writeFileSync(tasksFile, kept);
      await g.sim.fault({ endpoint: 'pull_tasks', ...c.fault });
      g.run = startTerminal(g.t.bin, [], { cwd: g.t.dir, env: { SSL_CERT_FILE: g.sim.ca } });
      await g.run.waitFor(c.log, 20000, 'stderr');
      assert.equal(readFileSync(tasksFile, 'utf8'), kept, JSON.stringify(c.fault));
    }
  } finally {
    await g.cleanup();
  }
});

test('a terminal without a secret does not reconcile', () =>
  withCloudsim({}, async (sim, t) => {
    // Neither the registration nor the information upload hands out a secret.
    await sim.fault({ endpoint: 'add_device', code: 200, msg: 'ok', data: {} });
    await sim.fault({ endpoint: 'update_device', code: 200, msg: 'ok', data: {}, times: 10 });
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
    const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    await run.waitFor(/\[定时任务\] 本地调度循环已启动\n/, 20000, 'stderr');
    await run.waitFor(/\[MQTT\] 连接成功/, 20000, 'stderr');
    await sleep(1500);
    assert.equal(readJson(join(t.dir, 'config.json')).terminal_secret, undefined);
    assert.equal((await sim.requests()).filter((r) => r.endpoint === 'pull_tasks').length, 0);
    assert.doesNotMatch(run.stderr, /对账/);
  }));

test('a server clock ahead by a minute moves a synced run to the instant the server means', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener({ loopbackOnly: true });
  try {
    await g.sim.setTasks([
      { id: 99, mac: 'aa:bb:cc:dd:ee:99', type: 'once', next_run: '2099-01-01 00:00:00', status: 0 },
    ]);
    await g.sim.settings({ clockOffsetSeconds: 60 });
    await restart(g, args); // the start-up reconciliation learns the server's clock
    await g.run.waitFor(/\[定时任务\] 启动对账完成：服务端 1 条/, 10000, 'stderr');
    const sentAt = Date.now();
    await commandAndReply(g.sim, { code: 100020, task: { id: 5, mac: '01:23:45:67:89:ab', type: 'once', dueIn: 3 } });
    await waitUntil(async () => listener.packets.length > 0, 15000, 'the run');
    const late = listener.times[0] - sentAt;
    assert.ok(late >= 2000 && late < 5000, `ran ${late} ms after the command`);
  } finally {
    await cleanup();
  }
});

// Sixty PCs set to the same second: their packets go out together, interleaved by rounds, so the
// last MAC's eleventh packet is as early as the first's; marks, log lines and reports keep the
// tasks' order.
test('sixty tasks due in the same second go out together: every MAC gets its 11 packets within 1.2 s', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener({ loopbackOnly: true });
  try {
    const dueSeconds = Math.floor(Date.now() / 1000) + 8;
    const due = new Date(dueSeconds * 1000).toISOString().slice(0, 19).replace('T', ' ');
    const macOf = (id) => `02:00:5e:30:00:${id.toString(16).padStart(2, '0')}`;
    const ids = Array.from({ length: 60 }, (_, i) => i + 1);
    await g.sim.setTasks(
      ids.map((id) => ({
        id,
        mac: macOf(id),
        showname: `pc${id}`,
        type: 'once',
        next_run: due,
        exec_time: due,
        next_run_ts: dueSeconds,
      })),
    );
    await restart(g, args);
    await g.run.waitFor(/\[定时任务\] 启动对账完成：服务端 60 条/, 10000, 'stderr');
    assert.ok(Date.now() < dueSeconds * 1000, 'reconciled before the tasks fall due');
    await waitUntil(async () => (await reportsOf(g.sim, 'task_done')).length === 60, 20000, 'sixty task reports');

    const arrivals = new Map(); // MAC in hex -> arrival times
    listener.packets.forEach((p, i) => {
      const mac = p.subarray(6, 12).toString('hex');
      if (!arrivals.has(mac)) arrivals.set(mac, []);
      arrivals.get(mac).push(listener.times[i]);
    });
    for (const id of ids) {
      const times = arrivals.get(macOf(id).replace(/:/g, '')) ?? [];
      assert.equal(times.length, 11, `#${id}: eleven packets`);
      assert.ok(times[0] >= dueSeconds * 1000, `#${id} ran ${dueSeconds * 1000 - times[0]} ms early`);
      assert.ok(
        times[10] - dueSeconds * 1000 <= 1200,
        `#${id}: its 11th packet ${times[10] - dueSeconds * 1000} ms after the due time`,
      );
    }
    const order = (re) => [...g.run.stderr.matchAll(re)].map((m) => Number(m[1]));
    assert.deepEqual(order(/\[定时任务\] 执行 #(\d+) /g), ids);
    assert.deepEqual(order(/\[定时任务\] #(\d+) 执行成功\n/g), ids);
    assert.deepEqual(
      (await reportsOf(g.sim, 'task_done')).map((r) => r.body.task_id),
      ids,
    );
    assert.deepEqual(
      (await reportsOf(g.sim, 'wake_result')).map((r) => r.body.mac),
      ids.map(macOf),
    );
    const stored = readJson(join(g.t.dir, 'tasks_local.json')).tasks;
    assert.ok(
      stored.every((task) => task.enabled === false && task.last_run),
      'every run marked',
    );
  } finally {
    await cleanup();
  }
});

// Each round starts the terminal on the same files, streams task commands at it (each one a
// schedule save; due ones also run and, with the report endpoint failing, queue a report) and
// kills it at a random moment. Whatever the moment, both files hold one whole state.
test('SIGKILL in the middle of store changes leaves both files whole', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener({ loopbackOnly: true });
  const tasksFile = join(g.t.dir, 'tasks_local.json');
  const pendingFile = `${tasksFile}.pending`;
  let nextId = 1;
  let sawPending = 0;
  try {
    await g.sim.fault({ endpoint: 'task_done', status: 500, times: 100000 });
    for (let round = 0; round < 12; round += 1) {
      if (round > 0) await startAgain(g, args);
      // A command applied while the reconciliation's answer is on its way is overwritten by it.
      await g.run.waitFor(startupReconciled, 10000, 'stderr');
      const killAt = Date.now() + 300 + Math.random() * 3000;
      while (Date.now() < killAt) {
        const id = nextId++;
        await g.sim.command({
          code: 100020,
          task: {
            id,
            mac: `02:00:00:00:${String(Math.floor(id / 100) % 100).padStart(2, '0')}:${String(id % 100).padStart(2, '0')}`,
            type: 'once',
            dueIn: id % 5 === 0 ? -1 : 3600,
          },
        });
        await sleep(5);
      }
      g.run.child.kill('SIGKILL');
      await g.run.exited;

      const doc = readJson(tasksFile); // throws on a torn file
      assert.equal(doc.version, 1);
      const ids = doc.tasks.map((t) => t.id);
      // Commands are applied in order, and the reconciliation brings in all sent before it.
      const gaps = ids.map((_, i) => i + 1).filter((id) => !ids.includes(id));
      const about = (id) =>
        g.run.stderr
          .split('\n')
          .filter((l) => l.includes(`#${id} `) || /连接|对账|拒绝|错误|忽略/.test(l))
          .join('\n');
      assert.deepEqual(
        gaps,
        [],
        `round ${round}: missing ${gaps}; the terminal logged:\n${gaps.length ? about(gaps[0]) : ''}`,
      );
      assert.deepEqual(
        ids,
        ids.map((_, i) => i + 1),
        `round ${round}: ${ids.length} tasks, last ${ids.at(-1)}`,
      );
      for (const t of doc.tasks) assert.equal(typeof t.enabled, 'boolean');
      if (existsSync(pendingFile)) {
        const queue = readJson(pendingFile);
        assert.ok(Array.isArray(queue) && queue.length > 0, `round ${round}: ${JSON.stringify(queue)}`);
        const pairs = new Set(queue.map((r) => `${r.task_id}|${r.executed}`));
        assert.equal(pairs.size, queue.length);
        for (const r of queue) assert.deepEqual(Object.keys(r), ['task_id', 'ok', 'detail', 'mac', 'executed']);
        sawPending = queue.length;
      }
    }
    assert.ok(nextId > 50, `only ${nextId - 1} changes streamed`);
    assert.ok(sawPending > 0, 'some reports were queued on the way');
  } finally {
    await cleanup();
  }
});

// A PC that boots during an outage (or before its router is up) still wakes its machines on time:
// a bound terminal runs its stored schedule at once and keeps trying the service.
test('a bound terminal started while the API answers nothing runs its schedule and comes online once the API is back', async () => {
  const { listener, args, g, cleanup } = await terminalWithListener({ loopbackOnly: true });
  try {
    await g.run.waitFor(startupReconciled, 10000, 'stderr');
    g.run.child.kill('SIGINT');
    await g.run.exited;
    // Stored while the terminal is off: due four seconds into the outage.
    const tasksFile = join(g.t.dir, 'tasks_local.json');
    const doc = readJson(tasksFile);
    const due = new Date(Date.now() + 4000);
    const pad = (n) => String(n).padStart(2, '0');
    const text = `${due.getUTCFullYear()}-${pad(due.getUTCMonth() + 1)}-${pad(due.getUTCDate())} ${pad(due.getUTCHours())}:${pad(due.getUTCMinutes())}:${pad(due.getUTCSeconds())}`;
    doc.tasks = [
      {
        id: 9,
        mac: '01:23:45:67:89:ab',
        showname: 'nas',
        type: 'once',
        run_time: '',
        week_days: '',
        exec_time: text,
        next_run: text,
        next_run_ts: Math.floor(due / 1000),
        enabled: true,
      },
    ];
    writeFileSync(tasksFile, JSON.stringify(doc));
    await g.sim.fault({ endpoint: 'get_config_mqtt', hangMs: 1, times: 4 });

    await startAgain(g, args);
    const stderr = g.run.stderr;
    assert.match(stderr, /\[Main\] 服务端暂不可达，先按本地保存的定时任务运行。\n/);
    const retries = stderr.match(/\[Main\] 初始化失败: 获取服务器配置失败: .*，(\d+)s 后重试 \.\.\.\n/g) ?? [];
    assert.deepEqual(
      retries.map((l) => l.match(/，(\d+)s 后/)[1]),
      ['1', '2', '4', '8'],
      stderr,
    );
    const ran = stderr.indexOf('[定时任务] 执行 #9 nas');
    assert.ok(ran > 0 && ran < stderr.indexOf('连接成功'), `the task ran before the service was back:\n${stderr}`);
    assert.equal(listener.packets.length, 11);
  } finally {
    await cleanup();
  }
});
