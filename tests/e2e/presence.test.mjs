import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { commandAndReply, connectedTerminal, waitUntil, withCloudsim } from './lib/gateway.mjs';
import { endOf, startTerminal, stoppedAtEnd } from './lib/terminal.mjs';

const statusOf = async (g) => JSON.parse((await g.sim.retained())[g.statusTopic]?.payload ?? '{}');

test('SIGINT publishes the offline status and ends with status 0; SIGKILL leaves the will', async () => {
  const g = await connectedTerminal();
  try {
    const online = await statusOf(g);
    assert.deepEqual(Object.keys(online), ['jiqima', 'pcname', 'status', 'time']);
    assert.equal(online.jiqima, g.jiqima);
    // The broker keeps the session while the client lives ...
    const [, clientId] = g.run.stderr.match(/\[MQTT\] 客户端\[([^\]]+)\]/);
    const connectsOf = async () => (await g.sim.mqtt()).filter((m) => m.connect === clientId);
    assert.deepEqual(
      (await connectsOf()).map((m) => m.clean),
      [false],
    );
    const stoppedAt = Date.now();
    g.run.child.kill('SIGINT');
    await g.run.exited;
    assert.equal(g.run.code, 0, endOf(g.run.stderr));
    assert.match(g.run.stderr, stoppedAtEnd);
    assert.equal((await statusOf(g)).status, 0);
    // ... and none is left behind for an identifier that never returns: the stop ends it with a
    // connection of the same identifier and a clean session, after the offline status.
    const connects = await connectsOf();
    assert.deepEqual(
      connects.map((m) => m.clean),
      [false, true],
    );
    assert.ok(connects[1].at >= stoppedAt);
    assert.match(g.run.stderr, new RegExp(`\\[MQTT\\] 已清除旧客户端\\[${clientId}\\] 在服务器上的会话\\n`));
  } finally {
    await g.cleanup();
  }

  const k = await connectedTerminal();
  try {
    k.run.child.kill('SIGKILL');
    await k.run.exited;
    await waitUntil(async () => (await statusOf(k)).status === 0, 10000, 'the will');
  } finally {
    await k.cleanup();
  }
});

test('plain ws when mqtt_no_tls is set; wss refuses a host name the certificate does not name', async () => {
  const ws = await connectedTerminal({ config: { mqtt_no_tls: true } });
  try {
    assert.match(ws.run.stderr, new RegExp(`连接服务器\\[ws://127\\.0\\.0\\.1:${ws.sim.brokerPort}/mqtt\\]`));
  } finally {
    await ws.cleanup();
  }

  const wrongName = {
    host: '127.0.0.2',
    settings: {
      mqtt: { mqtt_host: '127.0.0.2', mqtt_wsport: 'auto', mqtt_wssport: 'auto', mqtt_Topic: 'wol/', mqtt_sign: 'k' },
    },
  };
  await withCloudsim(wrongName, async (sim, t) => {
    writeFileSync(
      join(t.dir, 'config.json'),
      JSON.stringify({ api_base: sim.base('http', '127.0.0.2'), user: 'demo' }),
    );
    const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    await run.waitFor(/\[MQTT\] 连接中断: 连接失败: .*，1s 后重连 \.\.\.\n/, 20000, 'stderr');
    assert.doesNotMatch(run.stderr, /连接成功/);
    assert.match(
      run.stderr,
      /\[MQTT\] 服务器证书校验失败: TLS handshake with 127\.0\.0\.2:\d+ failed: certificate verify failed: IP address mismatch, certificate \/CN=localhost \(depth 0\)\n/,
    );
  });
});

// The handshake's own verification result says why; the terminal explains it once, however
// often it retries.
test('a broker certificate without trust is explained once, with the way out', () =>
  withCloudsim({}, async (sim, t) => {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
    const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: '' } });
    await run.waitFor(/，2s 后重连 \.\.\.\n/, 20000, 'stderr');
    const explained =
      run.stderr.match(
        /\[MQTT\] 服务器证书校验失败: .*certificate verify failed: unable to get local issuer certificate, certificate \/CN=.*\(depth 0\)\n/g,
      ) ?? [];
    assert.equal(explained.length, 1, run.stderr);
    assert.match(
      run.stderr,
      /→ 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，\n {6}或者为 MQTT 服务器配置受信任的证书。\n/,
    );
    assert.doesNotMatch(run.stderr, /连接成功/);
  }));

test('an unbound answer to the upload ends the terminal with status 1', () =>
  withCloudsim({}, async (sim, t) => {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
    await sim.fault({ endpoint: 'update_device', code: 403, msg: '终端已解绑', data: { code: -1 } });
    const run = await startTerminal(t.bin, [], { cwd: t.dir }).exited;
    assert.equal(run.code, 1);
    assert.match(
      run.stderr,
      /\[同步\] 终端信息同步失败: code=403 msg=终端已解绑\n.*\[同步\] 该终端已与账号失去绑定关系（可能已被解绑\/封禁），终端退出运行。\n$/,
    );
    assert.match(run.stdout, /######## 终端已解绑，停止运行。如需重新绑定，请编辑 config\.json 后重启。\n$/);
  }));

// These two wait for the once-a-minute watch.
test('a lost broker is noticed, retried with growing delays, and the terminal comes back online', async () => {
  const g = await connectedTerminal();
  try {
    await g.sim.stopBroker();
    await g.run.waitFor(/\[MQTT\] 连接中断: 连接已丢失，1s 后重连 \.\.\.\n/, 75000, 'stderr');
    await g.run.waitFor(/\[MQTT\] 连接中断: 连接失败: .*，4s 后重连 \.\.\.\n/, 20000, 'stderr');
    assert.match(g.run.stderr, /，2s 后重连 \.\.\.\n/);
    const since = Date.now();
    await g.sim.startBroker();
    await waitUntil(
      async () => {
        const m = (await g.sim.mqtt()).filter((e) => e.at >= since);
        return (
          m.some((e) => e.subscribe === 'wol/demo') &&
          m.some((e) => e.topic === g.statusTopic && e.retain && JSON.parse(e.payload).status === 1)
        );
      },
      90000,
      'resubscription and the online status',
    );
  } finally {
    await g.cleanup();
  }
});

test('new broker credentials from the refresh trigger a reconnection at the next tick', async () => {
  const g = await connectedTerminal();
  try {
    await g.sim.settings({
      mqtt: {
        mqtt_host: '127.0.0.1',
        mqtt_wsport: 'auto',
        mqtt_wssport: 'auto',
        mqtt_Topic: 'wol/',
        mqtt_sign: 'demo-sign-key',
        mqtt_username: 'term',
        mqtt_password: 'pw2',
      },
    });
    await g.run.waitFor(/\[MQTT\] 定时同步 MQTT 服务器配置 \.\.\.\n/, 75000, 'stderr');
    await g.run.waitFor(/\[MQTT\] 连接中断: 服务端 MQTT 配置已变更，触发重连，1s 后重连 \.\.\.\n/, 75000, 'stderr');
    await g.run.waitFor(/连接成功[^]*连接成功/, 20000, 'stderr');
  } finally {
    await g.cleanup();
  }
});

// The broker client skips a message over its topic's limit as it arrives: the process never holds
// it whole, and the connection goes on.
test('a 16 MB command is acknowledged and dropped as it arrives; commands after it are carried out', async () => {
  // Under AddressSanitizer the memory of each read, once freed, waits in a quarantine that would
  // read as growth here.
  const g = await connectedTerminal({
    env: { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') },
  });
  try {
    const pid = g.run.child.pid;
    const peak = () => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB$/m)[1]);
    const before = peak();
    await g.sim.command({ rawPayload: `{"code":100002,"pad":"${'x'.repeat(16 << 20)}"}` });
    await g.run.waitFor(/\[MQTT\] 忽略过大的消息: \d+ 字节，主题 wol\/demo\n/, 20000, 'stderr');
    const after = peak();
    console.log(`peak RSS (VmHWM): ${before} kB before, ${after} kB after a 16 MB command: +${after - before} kB`);
    assert.ok(after - before < 4 * 1024, `peak RSS grew by ${after - before} kB`);
    const { reply } = await commandAndReply(g.sim, { code: 100002 });
    assert.match(reply.msg, /^指令正确/);
  } finally {
    await g.cleanup();
  }
});
