// The broker client against a broker written elsewhere and strict about the protocol: Debian's
// mosquitto, over plain TCP (Debian's build has no WebSocket listener), bridged to cloudsim's
// broker. The terminal is the test build that connects there (wol-terminal-mqtt-tcp); cloudsim's
// commands reach it through mosquitto, and its replies, status and console output come back the
// same way. mosquitto logs everything it does; no line of it complains about the terminal.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { dirname, join } from 'node:path';
import { startCloudsim } from './lib/cloudsim.mjs';
import { openCommand, openSession, sshConfig } from './lib/console.mjs';
import { commandAndReply, magicPacketFor, udpListener, waitOnline } from './lib/gateway.mjs';
import { bridgeClientId, startMosquitto } from './lib/mosquitto.mjs';
import { startSshd } from './lib/sshd.mjs';
import {
  binaryPath,
  endOf,
  killAll,
  literal,
  scratchTerminal,
  startTerminal,
  stoppedAtEnd,
  waitUntil,
} from './lib/terminal.mjs';

const interopBin = process.env.WOL_INTEROP_BIN ?? join(dirname(binaryPath), 'wol-terminal-mqtt-tcp');
const interfaceCount = readdirSync('/sys/class/net').length;

let sim;
let mosquitto;
// The client ids of terminals ended by SIGKILL or whose connection a test cut: mosquitto rightly
// reports their lost sockets.
const killed = new Set();

before(async () => {
  if (!existsSync(interopBin)) {
    throw new Error(
      `${interopBin} is missing: it is built with the tests (WOL_TESTS=ON); WOL_INTEROP_BIN names another`,
    );
  }
  sim = await startCloudsim({ brokerTcpPort: 0 });
  mosquitto = await startMosquitto({ bridgePort: sim.brokerTcpPort });
  await waitUntil(
    async () => (await sim.mqtt()).some((m) => m.subscribe === '#' && m.client === bridgeClientId),
    15000,
    () => `mosquitto's bridge to subscribe on cloudsim; mosquitto's log:\n${mosquitto.log()}`,
  );
});

after(async () => {
  await mosquitto?.stop();
  await sim?.stop();
});

afterEach(killAll);

// A terminal bound to "demo" on the shared cloudsim, connected through mosquitto (at `brokerPort`:
// mosquitto's own port or a proxy's in front of it) and announced online; `clientId` is its
// client id on mosquitto.
async function bridgedTerminal({ args = [], config = {}, brokerPort = mosquitto.port } = {}) {
  const t = scratchTerminal(interopBin);
  let run;
  try {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo', ...config }));
    const since = Date.now();
    run = startTerminal(t.bin, args, {
      cwd: t.dir,
      env: { SSL_CERT_FILE: sim.ca, WOL_INTEROP_BROKER_PORT: String(brokerPort) },
    });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    const jiqima = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8')).jiqima;
    const statusTopic = `wol/demo/Status/${jiqima}`;
    await waitOnline(sim, statusTopic, since);
    const [, clientId] = run.stderr.match(/\[MQTT\] 客户端\[([^\]]+)\]/);
    return { t, run, jiqima, statusTopic, clientId };
  } catch (e) {
    e.message += `\n--- terminal:\n${run?.stdout}${run?.stderr}\n--- mosquitto's log:\n${mosquitto.log().split('\n').slice(-40).join('\n')}`;
    t.cleanup();
    throw e;
  }
}

// Ends the terminal with SIGINT: status 0 and its final line.
async function interrupt(g) {
  g.run.child.kill('SIGINT');
  await g.run.exited;
  assert.equal(g.run.code, 0, endOf(g.run.stderr));
  assert.match(g.run.stderr, stoppedAtEnd);
}

// What mosquitto 2.0 logs when it drops or refuses a client, or cannot read what it sent.
const complaint =
  /protocol error|malformed|\bBad\b|exceeded timeout|disconnected due to|Socket error on client|closed its connection|oversize|not authori[sz]ed|already connected|Invalid|Error|Warning|dropp/i;

const logLines = () => mosquitto.log().split('\n');
// The lines of mosquitto's log about `clientId`, with the indented ones that go with them (the
// will's topic, a subscription's filter).
function sessionLog(clientId) {
  let ours = false;
  return logLines().filter((l) => (ours = l.startsWith('\t') ? ours : l.includes(clientId)));
}

// The terminal's session as mosquitto saw it: an MQTT 3.1.1 connection (p2) whose session the
// broker keeps (c0) and a 60 s keep-alive, the will (QoS 1, retained) on the status topic, the
// command topic subscribed at QoS 1, the status published retained at QoS 1, an orderly
// DISCONNECT, and then the session ended: the same identifier once more with a clean session (c1)
// and no will, disconnected at once; no complaint on the way.
function assertCleanSession(g) {
  const id = g.clientId;
  const all = logLines();
  const connected = (clean) =>
    new RegExp(`^New client connected from 127\\.0\\.0\\.1:\\d+ as ${literal(id)} \\(p2, c${clean}, k60\\)\\.$`);
  const at = all.findIndex((l) => connected(0).test(l));
  assert.ok(at >= 0, `no connection of ${id} in mosquitto's log:\n${all.join('\n')}`);
  assert.match(all[at + 1], /^Will message specified \(\d+ bytes\) \(r1, q1\)\.$/);
  assert.equal(all[at + 2], `\t${g.statusTopic}`);
  const lines = sessionLog(id);
  assert.deepEqual(
    lines.filter((l) => complaint.test(l)),
    [],
    lines.join('\n'),
  );
  assert.ok(lines.includes(`${id} 1 wol/demo`), lines.join('\n'));
  assert.ok(
    lines.some((l) => l.startsWith(`Received PUBLISH from ${id} (d0, q1, r1, m`) && l.includes(`'${g.statusTopic}'`)),
    lines.join('\n'),
  );
  // Every QoS 1 message acknowledged both ways, by its own packet id, none sent twice.
  const ids = (re) =>
    lines
      .map((l) => l.match(re)?.[1])
      .filter(Boolean)
      .sort();
  const received = ids(new RegExp(`^Received PUBLISH from ${literal(id)} \\(d0, q1, r[01], m(\\d+),`));
  assert.ok(received.length >= 2, lines.join('\n'));
  assert.deepEqual(ids(new RegExp(`^Sending PUBACK to ${literal(id)} \\(m(\\d+), rc0\\)$`)), received);
  assert.deepEqual(
    ids(new RegExp(`^Received PUBACK from ${literal(id)} \\(Mid: (\\d+), RC:0\\)$`)),
    ids(new RegExp(`^Sending PUBLISH to ${literal(id)} \\(d0, q1, r0, m(\\d+),`)),
  );
  assert.ok(!lines.some((l) => new RegExp(`^Received PUBLISH from ${literal(id)} \\(d1`).test(l)), lines.join('\n'));
  const cleared = lines.findLastIndex((l) => connected(1).test(l));
  assert.ok(cleared > lines.indexOf(`Received DISCONNECT from ${id}`), lines.join('\n'));
  assert.ok(!lines[cleared + 1].startsWith('Will message specified'), lines.join('\n'));
  assert.deepEqual(lines.slice(-2), [`Received DISCONNECT from ${id}`, `Client ${id} disconnected.`]);
}

const statusOf = async (g) => {
  const entry = (await sim.retained())[g.statusTopic];
  return entry && { ...entry, status: JSON.parse(entry.payload).status };
};

test('presence through mosquitto: the online status retained, offline at SIGINT, the will at SIGKILL', async () => {
  const g = await bridgedTerminal();
  try {
    const online = await statusOf(g);
    assert.deepEqual(Object.keys(JSON.parse(online.payload)), ['jiqima', 'pcname', 'status', 'time']);
    assert.deepEqual([online.status, online.retain, online.qos, online.client], [1, true, 1, bridgeClientId]);
    const since = Date.now();
    await interrupt(g);
    await waitUntil(async () => (await statusOf(g)).at >= since, 10000, 'the offline status');
    assert.deepEqual(await statusOf(g).then((s) => [s.status, s.retain]), [0, true]);
    assertCleanSession(g);
  } finally {
    g.t.cleanup();
  }

  const k = await bridgedTerminal();
  try {
    killed.add(k.clientId);
    const since = Date.now();
    k.run.child.kill('SIGKILL');
    await k.run.exited;
    await waitUntil(
      async () => {
        const s = await statusOf(k);
        return s.at >= since && s.status === 0;
      },
      10000,
      'the will',
    );
    assert.equal((await statusOf(k)).retain, true);
    const lines = sessionLog(k.clientId);
    // A socket closed without DISCONNECT: mosquitto 2.0 says "closed its connection".
    assert.equal(lines.at(-1), `Client ${k.clientId} closed its connection.`, lines.join('\n'));
    assert.ok(!lines.some((l) => l.startsWith(`Received DISCONNECT from ${k.clientId}`)), lines.join('\n'));
  } finally {
    k.t.cleanup();
  }
});

test('a wake through mosquitto: 11 packets per interface, then the reply', async () => {
  const listener = await udpListener(0);
  let g;
  try {
    g = await bridgedTerminal({ args: ['-b', '127.0.0.1', '-p', String(listener.port)] });
    const reply = await commandAndReply(sim, { code: 100001, mac: '01:23:45:67:89:AB' });
    assert.equal(reply.reply.msg, '指令正确：远程开机指令已执行。');
    assert.deepEqual(
      [reply.reply.code, reply.reply.jiqima, reply.retain, reply.qos, reply.client],
      [0, g.jiqima, false, 1, bridgeClientId],
    );
    assert.equal(listener.packets.length, 11 * interfaceCount);
    const want = magicPacketFor('01:23:45:67:89:ab');
    assert.ok(listener.packets.every((p) => p.equals(want)));
    await interrupt(g);
    assertCleanSession(g);
  } finally {
    listener.close();
    g?.t.cleanup();
  }
});

test('a task command through mosquitto is registered, acknowledged and replied to', async () => {
  const g = await bridgedTerminal();
  try {
    const id = 4100 + (process.pid % 100);
    const reply = await commandAndReply(sim, {
      code: 100020,
      task: { id, mac: '01:23:45:67:89:AB', showname: 'desk', type: 'once', dueIn: 3600 },
    });
    const task = (await sim.tasks()).find((x) => x.id === id);
    assert.equal(reply.reply.msg, `定时任务已登记：#${id}，下次执行 ${task.next_run}`);
    const ack = (await sim.reports()).find((r) => r.endpoint === 'task_ack' && r.body.task_id === id);
    assert.deepEqual(ack?.body, { task_id: id, ack_token: task.ack_token });
    const deleted = await commandAndReply(sim, { code: 100021, taskId: id });
    assert.equal(deleted.reply.msg, `定时任务已删除：#${id}`);
    await interrupt(g);
    assertCleanSession(g);
  } finally {
    g.t.cleanup();
  }
});

test('a console through mosquitto: opened, typed into, its output back, closed', async () => {
  const sshd = await startSshd();
  let g;
  try {
    g = await bridgedTerminal({ config: sshConfig(sshd) });
    const s = await openSession(sim, openCommand(sshd));
    assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
    // The quotes keep the typed line (echoed by the terminal) from matching the output itself.
    await s.type('echo he""llo\n');
    await s.waitOutput(/[\r\n]hello\r\n/);
    await s.up({ close: 1 });
    assert.equal((await s.waitClosed()).reason, '用户断开');
    const lines = sessionLog(g.clientId);
    assert.ok(lines.includes(`${g.clientId} 1 wol/demo/Ssh/${s.sid}/Up`), lines.join('\n'));
    await interrupt(g);
    assertCleanSession(g);
  } catch (e) {
    if (g) e.message += `\n--- terminal stderr:\n${g.run.stderr}\n--- sshd log:\n${sshd.log()}`;
    throw e;
  } finally {
    g?.t.cleanup();
    await sshd.stop();
  }
});

// mosquitto drops a client that has sent nothing for 1.5 times its keep-alive.
test('an idle session is kept alive: a PINGREQ within the 60 s, answered, the session kept', async () => {
  const g = await bridgedTerminal();
  try {
    const pinged = () => sessionLog(g.clientId).includes(`Sending PINGRESP to ${g.clientId}`);
    await waitUntil(pinged, 75000, `a PINGREQ of ${g.clientId}`).catch((e) => {
      e.message += `; mosquitto's log of it:\n${sessionLog(g.clientId).join('\n')}`;
      throw e;
    });
    assert.ok(sessionLog(g.clientId).includes(`Received PINGREQ from ${g.clientId}`));
    const reply = await commandAndReply(sim, { code: 100002 });
    assert.equal(reply.reply.msg, '指令正确：设备信息已同步。');
    await interrupt(g);
    assertCleanSession(g);
  } finally {
    g.t.cleanup();
  }
});

// A TCP proxy on 127.0.0.1 in front of mosquitto whose path the test can cut: every connection
// through it dropped and new ones refused until it is restored.
async function startProxy() {
  const sockets = new Set();
  const track = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  };
  const server = net.createServer((inbound) => {
    const outbound = net.connect(mosquitto.port, '127.0.0.1');
    track(inbound);
    track(outbound);
    inbound.pipe(outbound).pipe(inbound);
    const end = () => {
      inbound.destroy();
      outbound.destroy();
    };
    inbound.on('close', end);
    outbound.on('close', end);
  });
  const listen = (port) => new Promise((r) => server.listen(port, '127.0.0.1', r));
  await listen(0);
  const { port } = server.address();
  return {
    port,
    cut: async () => {
      await new Promise((r) => {
        server.close(r);
        for (const s of sockets) s.destroy();
      });
    },
    restore: () => listen(port),
    stop: async () => {
      for (const s of sockets) s.destroy();
      if (server.listening) await new Promise((r) => server.close(r));
    },
  };
}

// Whether mosquitto holds a session for `clientId`: a connection of that identifier asking to
// keep its session is told by the CONNACK's session-present flag. The probe's own session is
// ended at once by a second connection with a clean session.
async function sessionHeld(clientId) {
  const connectOnce = (clean) =>
    new Promise((resolve, reject) => {
      const id = Buffer.from(clientId);
      const body = Buffer.concat([
        Buffer.from([0, 4, 0x4d, 0x51, 0x54, 0x54, 4, clean ? 0x02 : 0x00, 0, 60, id.length >> 8, id.length & 255]),
        id,
      ]);
      const sock = net.connect(mosquitto.port, '127.0.0.1', () =>
        sock.write(Buffer.concat([Buffer.from([0x10, body.length]), body])),
      );
      let got = Buffer.alloc(0);
      sock.on('error', reject);
      sock.on('data', (d) => {
        got = Buffer.concat([got, d]);
        if (got.length < 4) return;
        sock.end(Buffer.from([0xe0, 0]));
        if (got[0] !== 0x20 || got[3] !== 0) reject(new Error(`CONNACK ${got.toString('hex')}`));
        else resolve(got[2] === 1);
      });
    });
  const held = await connectOnce(false);
  await connectOnce(true);
  return held;
}

test('a wake sent while the TCP path is cut for 5 s is carried out after the client reconnects by itself', async () => {
  const listener = await udpListener(0);
  const proxy = await startProxy();
  let g;
  try {
    g = await bridgedTerminal({ args: ['-b', '127.0.0.1', '-p', String(listener.port)], brokerPort: proxy.port });
    killed.add(g.clientId);
    await proxy.cut();
    await waitUntil(
      () => sessionLog(g.clientId).includes(`Client ${g.clientId} closed its connection.`),
      10000,
      'mosquitto to see the cut',
    );
    const since = Date.now();
    await sim.command({ code: 100001, mac: '01:23:45:67:89:AB' });
    await new Promise((r) => setTimeout(r, 5000));
    await proxy.restore();
    let reply;
    await waitUntil(
      async () => {
        [reply] = (await sim.mqtt()).filter((m) => m.topic === 'wol/demo/Re' && m.at >= since);
        return reply !== undefined;
      },
      30000,
      () => `the wake's reply; terminal:\n${g.run.stderr}`,
    );
    assert.equal(JSON.parse(reply.payload).msg, '指令正确：远程开机指令已执行。');
    assert.equal(listener.packets.length, 11 * interfaceCount);
    // One identifier all along, its session found again on the reconnection.
    assert.equal(g.run.stderr.match(/\[MQTT\] 客户端\[/g).length, 1, g.run.stderr);
    assert.match(
      g.run.stderr,
      /\[MQTT\] 客户端自动重连：1 秒后再试（上次连接已订阅并得到往返应答，间隔从 1 秒重新开始）\n/,
    );
    const lines = sessionLog(g.clientId);
    assert.ok(lines.includes(`Sending CONNACK to ${g.clientId} (1, 0)`), lines.join('\n'));
    await interrupt(g);
    assert.equal(await sessionHeld(g.clientId), false, 'the stop ended the session');
  } finally {
    listener.close();
    await proxy.stop();
    g?.t.cleanup();
  }
});

test('an identifier the terminal gives up at its watch leaves no session on mosquitto', async () => {
  assert.equal(await sessionHeld(`wol-e2e-probe-${process.pid}`), false);
  const proxy = await startProxy();
  let g;
  try {
    g = await bridgedTerminal({ brokerPort: proxy.port });
    killed.add(g.clientId);
    await proxy.cut();
    // Down through the next watch tick: the client is given up, its identifier with it.
    await g.run.waitFor(/\[MQTT\] 连接中断: 连接已丢失，1s 后重连 \.\.\.\n/, 75000, 'stderr');
    await proxy.restore();
    await g.run.waitFor(
      new RegExp(`\\[MQTT\\] 已清除旧客户端\\[${literal(g.clientId)}\\] 在服务器上的会话\\n[^]*连接成功`),
      30000,
      'stderr',
    );
    const lines = sessionLog(g.clientId);
    assert.ok(
      lines.some((l) => new RegExp(`as ${literal(g.clientId)} \\(p2, c1, k60\\)\\.$`).test(l)),
      lines.join('\n'),
    );
    assert.equal(await sessionHeld(g.clientId), false, 'the given-up identifier has no session');
    const ids = [...g.run.stderr.matchAll(/\[MQTT\] 客户端\[([^\]]+)\]/g)].map((m) => m[1]);
    assert.equal(ids.length, 2, g.run.stderr);
    await interrupt(g);
    assert.equal(await sessionHeld(ids[1]), false, 'the stop ended the second one');
  } finally {
    await proxy.stop();
    g?.t.cleanup();
  }
});

test('mosquitto complained about nothing: no client dropped, refused or unreadable', () => {
  const expected = (l) => [...killed].some((id) => l === `Client ${id} closed its connection.`);
  assert.deepEqual(
    logLines().filter((l) => complaint.test(l) && !expected(l)),
    [],
    mosquitto.log(),
  );
});
