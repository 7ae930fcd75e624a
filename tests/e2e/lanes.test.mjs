// A wake takes its own lane: its report to the service, however slow, does not hold up the other
// commands; its reply comes once the report has gone out; and its packets go out on every
// interface at once rather than one interface after another.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import {
  connectedTerminal,
  magicPacketFor,
  replyOfType,
  sendCommand,
  udpListener,
  waitUntil,
  wakeLineInterfaces,
} from './lib/gateway.mjs';
import { killAll, startupReconciled } from './lib/terminal.mjs';

afterEach(killAll);

const wakeDone = '指令正确：远程开机指令已执行。';

// A UDP listener and a connected terminal on every interface of the machine that sends its wake
// packets to that listener.
async function terminalWithListener() {
  const listener = await udpListener(0);
  const g = await connectedTerminal({ args: ['-b', '127.0.0.1', '-p', String(listener.port)] });
  await g.run.waitFor(startupReconciled, 10000, 'stderr');
  const cleanup = async () => {
    listener.close();
    await g.cleanup();
  };
  return { listener, g, cleanup };
}

const wakeReports = async (sim) => (await sim.requests()).filter((r) => r.endpoint === 'wake_result');

test('a wake whose report hangs does not hold up a task command, and its own reply still comes', async () => {
  const { g, cleanup } = await terminalWithListener();
  try {
    await g.sim.fault({ endpoint: 'wake_result', hangMs: 8000, times: 1 });
    const wake = await sendCommand(g.sim, { code: 100001, mac: '01:23:45:67:89:ab' });
    const task = await sendCommand(g.sim, {
      code: 100020,
      task: { id: 12, mac: '01:23:45:67:89:ab', type: 'once', dueIn: 3600 },
    });

    let taskReply;
    await waitUntil(
      async () => !!(taskReply = await replyOfType(g.sim, '定时任务', task.at)),
      20000,
      "the task command's reply",
    );
    assert.match(taskReply.reply.msg, /^定时任务已登记：#12，下次执行 /);
    assert.ok(
      taskReply.at - task.at <= 1000,
      `the task command was replied to ${taskReply.at - task.at} ms after it was sent`,
    );
    const early = await replyOfType(g.sim, '远程开机', wake.at);
    assert.ok(early === undefined || early.at > taskReply.at, "the wake's reply came before the task command's");

    let wakeReply;
    await waitUntil(
      async () => !!(wakeReply = await replyOfType(g.sim, '远程开机', wake.at)),
      20000,
      "the wake's reply",
    );
    assert.equal(wakeReply.reply.msg, wakeDone);
    // The hanging answer leaves the request unchecked; its text is still recorded.
    const [report] = await wakeReports(g.sim);
    assert.equal(JSON.parse(report.raw).mac, '01:23:45:67:89:ab');
    assert.ok(
      report.at <= wakeReply.at,
      `the reply came ${report.at - wakeReply.at} ms before the report reached the service`,
    );
  } finally {
    await cleanup();
  }
});

test('with the report answering, a wake is replied to after the service has its report', async () => {
  const { g, cleanup } = await terminalWithListener();
  try {
    const wake = await sendCommand(g.sim, { code: 100001, mac: '01:23:45:67:89:ab' });
    let wakeReply;
    await waitUntil(
      async () => !!(wakeReply = await replyOfType(g.sim, '远程开机', wake.at)),
      20000,
      "the wake's reply",
    );
    assert.equal(wakeReply.reply.msg, wakeDone);
    const reports = await wakeReports(g.sim);
    assert.equal(reports.length, 1);
    assert.equal(reports[0].verdict, 'ok');
    assert.deepEqual([reports[0].body.ok, reports[0].body.detail], [1, '唤醒包已发送']);
    assert.ok(
      reports[0].at <= wakeReply.at,
      `the reply came ${reports[0].at - wakeReply.at} ms before the report reached the service`,
    );
  } finally {
    await cleanup();
  }
});

test("a wake on the machine's own interfaces sends on all of them at once", async () => {
  const { listener, g, cleanup } = await terminalWithListener();
  try {
    const wake = await sendCommand(g.sim, { code: 100001, mac: '01:23:45:67:89:AB' });
    let wakeReply;
    await waitUntil(
      async () => !!(wakeReply = await replyOfType(g.sim, '远程开机', wake.at)),
      20000,
      "the wake's reply",
    );
    assert.equal(wakeReply.reply.msg, wakeDone);
    // The reply follows the sending; the terminal's lines may still be on their way.
    await waitUntil(
      () => wakeLineInterfaces(g.run.stdout).length === listener.packets.length,
      5000,
      `one line per datagram (${wakeLineInterfaces(g.run.stdout).length} lines, ${listener.packets.length} datagrams)`,
    );

    const lines = wakeLineInterfaces(g.run.stdout);
    const names = [...new Set(lines)];
    const known = readdirSync('/sys/class/net');
    assert.ok(names.length > 0 && names.every((n) => known.includes(n)), `interfaces ${names} among ${known}`);
    for (const n of names) assert.equal(lines.filter((l) => l === n).length, 11, `datagrams on ${n}`);
    assert.equal(listener.packets.length, 11 * names.length);
    const want = magicPacketFor('01:23:45:67:89:ab');
    assert.ok(listener.packets.every((p) => p.equals(want)));

    // The listener's i-th datagram is the one of the terminal's i-th line.
    const first = listener.times[0];
    const lateStarts = names.map((n) => [n, listener.times[lines.indexOf(n)] - first]).filter(([, late]) => late > 50);
    assert.deepEqual(lateStarts, [], 'interfaces whose first datagram came more than 50 ms after the first one (ms)');
    const spread = listener.times.at(-1) - first;
    assert.ok(spread <= 1300, `the ${listener.packets.length} datagrams took ${spread} ms`);
  } finally {
    await cleanup();
  }
});
