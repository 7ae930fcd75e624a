// The console relay under faults: SSH servers that hang during the login or ask empty
// keyboard-interactive rounds for ever, a broker restart in the middle of a console's output,
// session ids that are in use or unfit for a topic, and window sizes out of range.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { consoleSession, newSid, openCommand, openSession, sshConfig, streamSeqs } from './lib/console.mjs';
import { commandAndReply, connectedTerminal, waitUntil } from './lib/gateway.mjs';
import { startSshd } from './lib/sshd.mjs';
import { makeKeyPair, startSshSim } from './lib/sshsim.mjs';
import { killAll, literal } from './lib/terminal.mjs';

afterEach(killAll);

const user = 'tester';
const clientKey = makeKeyPair();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A stop's deadline: the terminal gives its offline status half a second and every session step
// ends within a second of the close; a session wait left to its own limit takes 8 to 300 s.
const stopMs = 5000;

const command = (fields = {}) => ({ code: 100010, sid: newSid(), ssh_user: user, cols: 120, rows: 30, ...fields });

// Runs `body(g, server)` with a connected terminal configured for `server` ({ port }), and
// removes the terminal afterwards.
async function withTerminal(server, body) {
  let g;
  try {
    g = await connectedTerminal({ config: sshConfig(server) });
    return await body(g);
  } catch (e) {
    if (g) e.message += `\n--- terminal stderr:\n${g.run.stderr}\n--- server saw: ${JSON.stringify(server.seen ?? {})}`;
    throw e;
  } finally {
    await g?.cleanup();
  }
}

// A TCP server on 127.0.0.1 that takes connections and never says a word (no SSH banner).
async function silentServer() {
  const sockets = new Set();
  const seen = { connections: 0 };
  const server = net.createServer((s) => {
    seen.connections++;
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    seen,
    stop: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// A listener on 127.0.0.1 that never accepts, its queue filled: a further connection's
// handshake is never answered, as a host that drops packets. Run by python3, as Node accepts
// every connection by itself.
async function unansweredListener() {
  const script = [
    'import socket, sys, time',
    's = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)',
    'fill = [socket.create_connection(s.getsockname()) for _ in range(1)]',
    'print(s.getsockname()[1], flush=True)',
    'time.sleep(600)',
  ].join('\n');
  const child = spawn('python3', ['-c', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((res, rej) => {
    child.stdout.setEncoding('utf8').once('data', (d) => res(Number(d.trim())));
    child.once('exit', (code) => rej(new Error(`python3 ended with ${code}`)));
  });
  return {
    port,
    seen: {},
    stop: async () => {
      child.kill('SIGKILL');
    },
  };
}

test('a stop during a login that hangs ends the terminal at once', async () => {
  const questions = [{ prompt: 'Code: ', echo: true, answer: '1' }];
  const cases = [
    {
      name: 'password never answered',
      sim: { password: 'pw', stallAuth: 'password' },
      cmd: { ssh_pass: 'pw' },
      waitFor: 'password',
    },
    {
      name: 'keyboard-interactive never answered',
      sim: { questions, stallAuth: 'keyboard-interactive' },
      waitFor: 'keyboard-interactive',
    },
    {
      name: 'public key never answered',
      sim: { publicKeys: [clientKey.publicKeyText], stallAuth: 'publickey' },
      cmd: { ssh_privkey: clientKey.privateKeyText },
      waitFor: 'publickey',
    },
    // The page ends the session first: its thread must let go then, or the stop waits for it.
    {
      name: 'page closes during a hanging password',
      sim: { password: 'pw', stallAuth: 'password' },
      cmd: { ssh_pass: 'pw' },
      waitFor: 'password',
      closeFirst: true,
    },
    { name: 'no SSH banner', silent: true },
    { name: 'TCP connection never answered', unanswered: true },
  ];
  const failures = [];
  for (const c of cases) {
    const server = c.unanswered
      ? await unansweredListener()
      : c.silent
        ? await silentServer()
        : await startSshSim({ user, ...c.sim });
    try {
      await withTerminal(server, async (g) => {
        const cmd = command({ ssh_key: 'page-key-1', ...c.cmd });
        await g.sim.command(cmd);
        if (c.unanswered) {
          await g.run.waitFor(/收到指令 code=100010/, 10000, 'stderr');
          await sleep(500); // the connection attempt under way
        } else {
          await waitUntil(
            async () =>
              c.silent
                ? server.seen.connections > 0
                : server.seen.auths.some((a) => a.method === c.waitFor && a.stalled),
            15000,
            `${c.name}: the server hangs`,
          );
        }
        if (c.closeFirst) {
          const s = consoleSession(g.sim, cmd.sid, 'page-key-1');
          await s.up({ close: 1 });
          assert.equal((await s.waitClosed()).reason, '用户断开', c.name);
          await g.run.waitFor(new RegExp(literal(`[SSH] 会话 ${cmd.sid} 已关闭：用户断开`)), 5000, 'stderr');
        }
        const took = await g.run.stopWithin('SIGTERM', stopMs);
        console.log(`# ${c.name}: ended ${took} ms after SIGTERM`);
        if (took >= stopMs) failures.push(`${c.name}: still running ${stopMs} ms after SIGTERM`);
        else assert.deepEqual({ code: g.run.code, signal: g.run.signal }, { code: 0, signal: null }, c.name);
      });
    } finally {
      await server.stop();
    }
  }
  assert.deepEqual(failures, []);
});

test('empty keyboard-interactive rounds end the login after a bounded number of rounds', async () => {
  const sim = await startSshSim({ user, emptyRounds: true });
  try {
    await withTerminal(sim, async (g) => {
      const cmd = command();
      const s = await openSession(g.sim, cmd);
      assert.equal(s.first.kind, 'closed', JSON.stringify(s.first));
      assert.equal(
        s.first.reason,
        '连接本机 sshd 失败：ssh: handshake failed: ssh: unable to authenticate: 键盘交互超过 10 轮',
      );
      assert.match(s.skey, /^[A-Za-z0-9]{24}$/, 'the page learns the session key from the closed message');
      assert.ok(sim.seen.emptyRounds <= 10, `${sim.seen.emptyRounds} rounds`);
      await waitUntil(async () => sim.seen.closed >= 1, 5000, 'the terminal leaves the server');
      const took = await g.run.stopWithin('SIGTERM', stopMs);
      assert.ok(took < stopMs, `still running ${stopMs} ms after SIGTERM`);
    });
  } finally {
    await sim.stop();
  }
});

test('a console goes on after a broker restart: output held meanwhile arrives in order, without gaps', async () => {
  const sshd = await startSshd();
  try {
    await withTerminal(sshd, async (g) => {
      const s = await openSession(g.sim, openCommand(sshd));
      assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
      // One line every 50 ms for 6 s: the broker is away for 3 s of it.
      await s.type('for i in $(seq 1 120); do echo "line-$i"; sleep 0.05; done; echo "end-$((1+1))"\n');
      await s.waitOutput(/line-10\r\n/);
      await g.sim.stopBroker();
      await sleep(3000);
      await g.sim.startBroker();
      const text = await s.waitOutput(/end-2\r\n/, 30000);
      assert.match(
        g.run.stderr,
        /\[SSH\] 下行发布失败: .*（会话 .* 的下行消息暂存，待连接恢复后按序重发）/,
        'the outage came in the middle of the output',
      );
      assert.match(g.run.stderr, new RegExp(literal(`[SSH] 会话 ${s.sid} 下行恢复，已补发暂存消息`)));
      const lines = text.match(/^line-\d+\r$/gm).map((l) => Number(l.slice(5, -1)));
      assert.deepEqual(
        lines,
        lines.map((_, i) => i + 1),
        'every line once, in order',
      );
      assert.equal(lines.length, 120);
      const seqs = streamSeqs(await s.down(), 'o');
      assert.deepEqual(
        seqs,
        seqs.map((_, i) => i + 1),
        'chunks numbered 1.. in arrival order without gaps',
      );

      // The session's up topic was subscribed again: it still takes keystrokes.
      await s.type('echo af""ter\n');
      await s.waitOutput(/[\r\n]after\r\n/, 15000);
    });
  } finally {
    await sshd.stop();
  }
});

test('an open for a session id in use is refused on the down topic and the live session goes on', async () => {
  const sim = await startSshSim({ user, publicKeys: [clientKey.publicKeyText] });
  try {
    await withTerminal(sim, async (g) => {
      const first = await openSession(g.sim, command({ ssh_privkey: clientKey.privateKeyText, ssh_key: 'first-key' }));
      assert.equal(first.first.kind, 'opened', JSON.stringify(first.first));
      for (let i = 0; i < 5; i++) {
        await g.sim.command(command({ sid: first.sid, ssh_privkey: clientKey.privateKeyText, ssh_key: `again-${i}` }));
      }
      const downs = await first.waitDown(
        (d) => d.filter((m) => m.kind === 'closed').length === 5,
        15000,
        'five refusals',
      );
      for (const [i, m] of downs.filter((d) => d.kind === 'closed').entries()) {
        assert.deepEqual([m.reason, m.skey], ['SSH 打开失败：会话ID已在使用', `again-${i}`]);
      }
      // Logged as refusals: nothing says that the live session closed.
      const refusal = `[SSH] 拒绝打开会话 ${first.sid}：会话ID已在使用（该会话仍在运行）`;
      await waitUntil(
        () => g.run.stderr.split('\n').filter((l) => l.endsWith(refusal)).length === 5,
        5000,
        'five refusals logged',
      );
      assert.doesNotMatch(g.run.stderr, new RegExp(`会话 ${first.sid} 已关闭`));
      assert.equal(sim.seen.connections, 1, 'no further login');
      await first.type('hello');
      await waitUntil(async () => sim.seen.data.toString() === 'hello', 10000, 'the first session takes keystrokes');
      await first.up({ close: 1 });
      await first.waitDown(
        (d) => d.some((m) => m.kind === 'closed' && m.reason === '用户断开'),
        10000,
        'its own close',
      );
      await waitUntil(async () => sim.seen.closed === 1, 10000, 'the terminal lets go of the SSH connection');
      // Closed, the id is free again.
      await g.sim.command(command({ sid: first.sid, ssh_privkey: clientKey.privateKeyText, ssh_key: 'third-key' }));
      const downs2 = await first.waitDown((d) => d.some((m) => m.skey === 'third-key'), 15000, 'the new session');
      const outcome = downs2.find((m) => m.skey === 'third-key');
      assert.equal(outcome.kind, 'opened', JSON.stringify(outcome));
    });
  } finally {
    await sim.stop();
  }
});

test('session ids that are not 1 to 64 of [A-Za-z0-9_-] are refused with a log line and open nothing', async () => {
  const sim = await startSshSim({ user, publicKeys: [clientKey.publicKeyText] });
  const cases = [
    { name: 'multi-level wildcard', sid: '#', shown: '#' },
    { name: 'wildcard under a level', sid: 'a/#', shown: 'a/#' },
    { name: 'single-level wildcard', sid: '+', shown: '+' },
    { name: 'NUL inside', sid: '\u0000x', shown: '\\x00x' },
    { name: 'line break', sid: 'a\nb', shown: 'a\\x0ab' },
    { name: 'space', sid: 'a b', shown: 'a b' },
    { name: 'non-ASCII', sid: 'é', shown: '\\xc3\\xa9' },
    { name: '65 characters', sid: 'a'.repeat(65), shown: `${'a'.repeat(64)}…（共 65 字节）` },
    { name: '40,000 characters', sid: 'b'.repeat(40000), shown: `${'b'.repeat(64)}…（共 40000 字节）` },
  ];
  try {
    await withTerminal(sim, async (g) => {
      for (const c of cases) {
        const got = await commandAndReply(g.sim, command({ sid: c.sid, ssh_privkey: clientKey.privateKeyText }));
        assert.equal(got.reply.msg, '指令错误：SSH 会话ID无效。', c.name);
        await g.run.waitFor(
          new RegExp(literal(`[SSH] 拒绝打开会话：会话ID [${c.shown}] 无效（须为 1-64 个字母、数字、_ 或 -）\n`)),
          5000,
          'stderr',
        );
      }
      assert.ok(!/[\u0000-\u0008\u000b-\u001f]/.test(g.run.stderr), 'no raw control character in the log');
      assert.equal(sim.seen.connections, 0, 'no login');
      const subscribed = (await g.sim.mqtt()).filter((m) => m.subscribe?.includes('/Ssh/')).map((m) => m.subscribe);
      assert.deepEqual(subscribed, [], 'no session topic subscribed');
      assert.ok(!g.run.stderr.includes('连接中断'), 'the broker connection stayed');

      // The longest id that fits opens.
      const longest = await openSession(
        g.sim,
        command({ sid: `A-_${'z9'.repeat(30)}x`, ssh_privkey: clientKey.privateKeyText }),
      );
      assert.equal(longest.first.kind, 'opened', JSON.stringify(longest.first));
    });
  } finally {
    await sim.stop();
  }
});

test('window sizes below 1 mean the default and larger than 1000 mean 1000, at the open and at every resize', async () => {
  const sim = await startSshSim({ user, publicKeys: [clientKey.publicKeyText] });
  const resizes = [
    // As JSON text: a JavaScript number would round 2^64 - 1.
    { resize: '[0,0]', want: { rows: 30, cols: 120 } },
    { resize: '[-1,-1]', want: { rows: 30, cols: 120 } },
    { resize: '[4294967297,4294967297]', want: { rows: 1000, cols: 1000 } },
    { resize: '[50,100000]', want: { rows: 50, cols: 1000 } },
    { resize: '[18446744073709551615,1]', want: { rows: 1000, cols: 1 } },
    { resize: '[-9223372036854775808,1000]', want: { rows: 30, cols: 1000 } },
    { resize: '[1000,999]', want: { rows: 1000, cols: 999 } },
  ];
  try {
    await withTerminal(sim, async (g) => {
      const s = await openSession(
        g.sim,
        command({ ssh_privkey: clientKey.privateKeyText, cols: 2147483647, rows: 5000 }),
      );
      assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
      assert.deepEqual(sim.seen.ptys, [{ term: 'xterm-256color', cols: 1000, rows: 1000 }]);
      for (const [i, r] of resizes.entries()) {
        await g.sim.consoleUp({ sid: s.sid, raw: `{"sid":"${s.sid}","skey":"${s.skey}","resize":${r.resize}}` });
        await waitUntil(async () => sim.seen.windowChanges.length > i, 10000, `resize ${r.resize}`);
      }
      assert.deepEqual(
        sim.seen.windowChanges,
        resizes.map((r) => r.want),
      );
    });
  } finally {
    await sim.stop();
  }
});
