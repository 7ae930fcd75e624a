import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  commandAndReply,
  connectedTerminal,
  magicPacketFor,
  repliesSince,
  udpListener,
  waitUntil,
  wakeInterfaceCount,
  wakePacketsAtLoopback,
} from './lib/gateway.mjs';

test('a signed wake command broadcasts 11 packets per interface, reports, then replies', async () => {
  const listener = await udpListener(0);
  const g = await connectedTerminal({ args: ['-b', '127.0.0.1', '-p', String(listener.port)] });
  try {
    const reply = await commandAndReply(g.sim, { code: 100001, mac: '01:23:45:67:89:AB' });
    assert.equal(reply.reply.msg, '指令正确：远程开机指令已执行。');
    assert.deepEqual(Object.keys(reply.reply), ['jiqima', 'user', 'name', 'code', 'type', 'msg', 'appver']);
    assert.equal(reply.reply.code, 0);
    assert.equal(reply.reply.appver, 2.1);
    assert.equal(reply.reply.jiqima, g.jiqima);
    assert.equal(reply.retain, false);
    assert.equal(reply.qos, 1);

    assert.equal(listener.packets.length, wakePacketsAtLoopback);
    const want = magicPacketFor('01:23:45:67:89:ab');
    assert.ok(listener.packets.every((p) => p.length === 102 && p.equals(want)));
    const lines = g.run.stdout.split('\n').filter((l) => l.startsWith('[WOL] 已通过网卡['));
    assert.equal(lines.length, 11 * wakeInterfaceCount);
    assert.ok(lines.every((l) => /\]向 01:23:45:67:89:AB 发送唤醒包$/.test(l)));

    const report = (await g.sim.requests()).find((r) => r.endpoint === 'wake_result');
    assert.deepEqual(
      { mac: report.body.mac, ok: report.body.ok, detail: report.body.detail, type: report.body.type },
      { mac: '01:23:45:67:89:ab', ok: 1, detail: '唤醒包已发送', type: '远程开机' },
    );
    assert.equal(report.verdict, 'ok');
    assert.ok(report.at <= reply.at, 'the report goes out before the reply');
  } finally {
    listener.close();
    await g.cleanup();
  }
});

test('refused commands get their replies, or silence', async () => {
  const listener = await udpListener(0);
  const g = await connectedTerminal({ args: ['-i', 'lo', '-b', '127.0.0.1', '-p', String(listener.port)] });
  const cases = [
    {
      name: 'other terminal',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab', jiqima: 'another-terminal' },
      silent: true,
      log: '[MQTT] 拒绝：指令目标非当前终端',
    },
    {
      name: 'other user',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab', user: 'mallory', topicUser: 'demo' },
      silent: true,
      log: '[MQTT] 拒绝：指令发送者非当前绑定账号',
    },
    {
      name: 'time stamp 300001 ms old',
      cmd: { code: 100002, timeOffsetMs: -300001 },
      msg: '指令错误：时间戳校验失败或已过期，请重新发送指令。',
    },
    {
      name: 'time stamp 299 s old passes',
      cmd: { code: 100002, timeOffsetMs: -299000 },
      msg: '指令正确：设备信息已同步。',
    },
    {
      name: 'bad sign_v2 with a good sign',
      cmd: { code: 100002, badSignV2: true },
      msg: '指令错误：签名校验未通过，请通过合法渠道下发。',
    },
    {
      name: 'bad server credential',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab', servercode: { server_token_v2: 'ab'.repeat(32) } },
      msg: '指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。',
      upload: true,
    },
    {
      name: 'server time 301 s off',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab', serverTimeOffset: -301 },
      msg: '指令错误：服务器凭证已过期，请重新发送指令。',
    },
    { name: 'empty MAC', cmd: { code: 100001, mac: '' }, msg: '指令错误：缺少 MAC 地址。' },
    { name: 'unknown code', cmd: { code: 123456 }, silent: true, log: '[MQTT] 忽略未知指令代码: 123456' },
    {
      name: 'undecodable',
      cmd: { code: 100001, fields: { code: 'wake' } },
      silent: true,
      log: '[MQTT] 忽略无法解析的指令: ',
    },
    {
      name: 'a console field beyond 32 bits in a wake',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab', fields: { cols: 4294967296 } },
      silent: true,
      log: '[MQTT] 忽略无法解析的指令: json: cannot unmarshal number 4294967296 into field "cols" of type int',
    },
    {
      name: 'wake',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab' },
      msg: '指令正确：远程开机指令已执行。',
      packets: 11,
    },
    {
      name: 'second wake within 5 s',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab' },
      msg: '指令过于频繁，请稍后再试。',
      packets: 0,
    },
    {
      name: 'bad MAC after the pause',
      pauseMs: 5000,
      cmd: { code: 100001, mac: '01:23-45:67-89:ab' },
      msg: '指令已执行，但发送唤醒包时出现错误：address 01:23-45:67-89:ab: invalid MAC address',
      report: 0,
    },
    {
      name: 'a good MAC right after the bad one',
      cmd: { code: 100001, mac: '01:23:45:67:89:ab' },
      msg: '指令正确：远程开机指令已执行。',
      packets: 11,
    },
  ];
  try {
    for (const c of cases) {
      if (c.pauseMs) await new Promise((r) => setTimeout(r, c.pauseMs));
      const before = {
        packets: listener.packets.length,
        requests: (await g.sim.requests()).length,
        stderr: g.run.stderr.length,
      };
      const got = await commandAndReply(g.sim, c.cmd, { expectSilence: !!c.silent });
      if (c.silent) {
        assert.equal(got, null, c.name);
        assert.ok(g.run.stderr.slice(before.stderr).includes(c.log), `${c.name}: ${g.run.stderr.slice(before.stderr)}`);
        continue;
      }
      assert.equal(got.reply.msg, c.msg, c.name);
      if (c.packets !== undefined) assert.equal(listener.packets.length - before.packets, c.packets, c.name);
      const later = (await g.sim.requests()).slice(before.requests);
      if (c.upload) {
        await waitUntil(
          async () => (await g.sim.requests()).slice(before.requests).some((r) => r.endpoint === 'update_device'),
          10000,
          'background upload',
        );
      }
      if (c.report !== undefined) {
        const report = later.find((r) => r.endpoint === 'wake_result');
        assert.equal(report.body.ok, c.report, c.name);
        assert.equal(report.body.detail, '发送唤醒包时出现错误：address 01:23-45:67-89:ab: invalid MAC address');
      }
    }
  } finally {
    listener.close();
    await g.cleanup();
  }
});
