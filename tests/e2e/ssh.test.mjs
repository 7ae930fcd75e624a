// The console relay: sessions opened by the console-open command on a throw-away OpenSSH server
// on 127.0.0.1, driven from the web page's side through cloudsim's console routes.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { consoleSession, openCommand, openSession, sshConfig, streamBytes, streamSeqs } from './lib/console.mjs';
import { commandAndReply, connectedTerminal, repliesSince, udpListener, waitUntil } from './lib/gateway.mjs';
import { startSshd } from './lib/sshd.mjs';
import { killAll, literal, stoppedAtEnd } from './lib/terminal.mjs';

afterEach(killAll);

const configOf = (g) => JSON.parse(readFileSync(join(g.t.dir, 'config.json'), 'utf8'));
const trustLine = (fingerprint) =>
  `[SSH] 本机 sshd 主机指纹：${fingerprint}（如需防中间人校验，请将该值填入 config.json 的 ssh_host_fingerprint）`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The terminal logs a session's opening and closing just after it has told the web side, so the
// line may reach the test after the message.
const logged = (g, line) => g.run.waitFor(new RegExp(literal(line)), 5000, 'stderr');
// How long a message that must not have an effect is given to show one anyway.
const settleMs = 1500;

// Runs `body(g, sshd)` with a fresh sshd (started with `sshdOptions`) and a connected terminal
// configured for it, and removes all of it afterwards.
async function withConsole({ sshdOptions, config = {}, args = [] } = {}, body) {
  const sshd = await startSshd(sshdOptions);
  let g;
  try {
    g = await connectedTerminal({ args, config: sshConfig(sshd, config) });
    return await body(g, sshd);
  } catch (e) {
    if (g) e.message += `\n--- terminal stderr:\n${g.run.stderr}\n--- sshd log:\n${sshd.log()}`;
    throw e;
  } finally {
    await g?.cleanup();
    await sshd.stop();
  }
}

test('a session on the private key relays output in order, resizes and ends with the shell', () =>
  withConsole({}, async (g, sshd) => {
    // Sizes below 1 fall back to 120 by 30.
    const s = await openSession(g.sim, openCommand(sshd, { cols: 0, rows: -5 }));
    assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
    assert.match(s.skey, /^[A-Za-z0-9]{24}$/, 'a session key is made when the command gives none');
    await logged(g, `[SSH] 会话 ${s.sid} 已建立（用户 ${sshd.user}）`);

    // The first dial trusts the host key, records its fingerprint and shows it once.
    assert.equal(configOf(g).ssh_host_fingerprint, sshd.hostKeyFingerprint);
    assert.ok(g.run.stderr.includes(trustLine(sshd.hostKeyFingerprint)), g.run.stderr);

    // The quotes keep the typed line (echoed by the terminal) from matching the output itself.
    await s.type('echo he""llo\n');
    await s.waitOutput(/[\r\n]hello\r\n/);
    await s.type('stty size\n');
    await s.waitOutput(/[\r\n]30 120\r\n/);
    await s.up({ resize: [40, 132] });
    await s.type('stty size\n');
    await s.waitOutput(/[\r\n]40 132\r\n/);

    const x = 'x'.repeat(10000);
    await s.type('echo "<$((1+1))>"; head -c 10000 /dev/zero | tr \'\\0\' x; echo "<$((2+1))>"\n');
    const text = await s.waitOutput(/<3>\r\n/);
    assert.ok(text.includes(`<2>\r\n${x}<3>\r\n`), 'the 10,000 bytes arrive exactly');

    // Under a pseudo-terminal the server gives the shell the terminal as its standard error too,
    // so what the shell writes there comes back on the "o" stream.
    await s.type('echo e""rr >&2\n');
    await s.waitOutput(/[\r\n]err\r\n/);

    await s.type('exit\n');
    const closed = await s.waitClosed();
    assert.equal(closed.reason, '会话结束');
    await sleep(settleMs);
    const downs = await s.down();
    assert.equal(
      downs.at(-1),
      downs.find((d) => d.kind === 'closed'),
      'nothing comes after the closed message',
    );
    assert.equal(downs.filter((d) => d.kind === 'opened').length, 1);
    for (const d of downs) assert.deepEqual([d.sid, d.skey], [s.sid, s.skey], d.payload);
    for (const ch of ['o', 'e']) {
      const seqs = streamSeqs(downs, ch);
      assert.deepEqual(
        [...seqs].sort((a, b) => a - b),
        seqs.map((_, i) => i + 1),
        `"${ch}" chunks numbered from 1 without gaps`,
      );
    }
    assert.ok(streamSeqs(downs, 'o').length >= 3);
    for (const d of downs.filter((m) => m.kind === 'output'))
      assert.ok(Buffer.from(d.dataB64, 'base64').length <= 4096);
    await logged(g, `[SSH] 会话 ${s.sid} 已关闭：会话结束`);

    // A session key given by the command is used as it is; the host key is now known, so the
    // fingerprint line is not shown again.
    const given = await openSession(g.sim, openCommand(sshd, { ssh_key: 'page-chosen-key-42' }));
    assert.deepEqual([given.first.kind, given.skey], ['opened', 'page-chosen-key-42']);
    assert.equal(g.run.stderr.split(trustLine(sshd.hostKeyFingerprint)).length, 2);
  }));

test('a server presenting another host key than the recorded or configured one is refused', async () => {
  const mismatch = (closed) =>
    closed.kind === 'closed' &&
    closed.reason.startsWith('连接本机 sshd 失败：') &&
    closed.reason.includes('sshd 主机指纹不匹配');

  // First use records the key; the same server restarted with another key is refused after that.
  await withConsole({}, async (g, sshd) => {
    const first = await openSession(g.sim, openCommand(sshd));
    assert.equal(first.first.kind, 'opened', JSON.stringify(first.first));
    const recorded = sshd.hostKeyFingerprint;
    await first.up({ close: 1 });
    await first.waitClosed();
    await sshd.restart();
    assert.notEqual(sshd.hostKeyFingerprint, recorded);
    const second = await openSession(g.sim, openCommand(sshd));
    assert.ok(mismatch(second.first), JSON.stringify(second.first));
    assert.equal(configOf(g).ssh_host_fingerprint, recorded, 'the recorded fingerprint stays');
  });

  // A configured fingerprint is compared without regard to case and white space around it.
  const sshd = await startSshd();
  try {
    const fp = sshd.hostKeyFingerprint;
    // Another letter, not the same one in the other case (which the comparison accepts).
    const oneOff = fp.slice(0, 10) + (fp[10].toUpperCase() === 'A' ? 'B' : 'A') + fp.slice(11);
    const cases = [
      { name: 'lower case', configured: fp.toLowerCase(), opens: true },
      { name: 'spaces around', configured: `  ${fp} `, opens: true },
      { name: 'one character off', configured: oneOff, opens: false },
    ];
    for (const c of cases) {
      const g = await connectedTerminal({ config: sshConfig(sshd, { ssh_host_fingerprint: c.configured }) });
      try {
        const s = await openSession(g.sim, openCommand(sshd));
        if (c.opens) assert.equal(s.first.kind, 'opened', `${c.name}: ${JSON.stringify(s.first)}`);
        else assert.ok(mismatch(s.first), `${c.name}: ${JSON.stringify(s.first)}`);
        assert.ok(!g.run.stderr.includes('本机 sshd 主机指纹：'), `${c.name}: a configured fingerprint is not shown`);
      } finally {
        await g.cleanup();
      }
    }
  } finally {
    await sshd.stop();
  }
});

test('refused console commands are answered on the reply topic and open nothing', async () => {
  const sshd = await startSshd();
  const badCredential = { servercode: { server_token_v2: 'ab'.repeat(32) } };
  const cases = [
    // Switched off, the console is refused before anything else is looked at.
    {
      name: 'console switched off',
      config: { ssh_enabled: false },
      cmd: badCredential,
      msg: '指令被拒绝：本终端未启用 SSH 控制台（config.json ssh_enabled）。',
    },
    { name: 'no session id', cmd: { sid: '' }, msg: '指令错误：SSH 会话参数不完整（缺少会话ID或用户名）。' },
    { name: 'no user name', cmd: { ssh_user: '' }, msg: '指令错误：SSH 会话参数不完整（缺少会话ID或用户名）。' },
    {
      name: 'bad server credential',
      cmd: badCredential,
      msg: '指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。',
      upload: true,
    },
    {
      name: 'server time 301 s behind',
      cmd: { serverTimeOffset: -301 },
      msg: '指令错误：服务器凭证已过期，请重新发起 SSH 会话。',
    },
    // Ahead rather than behind: the terminal reads its clock after cloudsim, so the gap can only shrink.
    { name: 'server time 300 s ahead', cmd: { serverTimeOffset: 300 }, opens: true },
  ];
  const terminals = new Map(); // the cases' configurations -> their terminals
  try {
    for (const c of cases) {
      const key = JSON.stringify(c.config ?? {});
      if (!terminals.has(key)) terminals.set(key, await connectedTerminal({ config: sshConfig(sshd, c.config) }));
      const g = terminals.get(key);
      const cmd = openCommand(sshd, c.cmd);
      const before = (await g.sim.requests()).length;
      if (c.opens) {
        const since = Date.now();
        const s = await openSession(g.sim, cmd);
        assert.equal(s.first.kind, 'opened', `${c.name}: ${JSON.stringify(s.first)}`);
        assert.deepEqual(await repliesSince(g.sim, since), [], `${c.name}: an opened session gets no reply`);
        continue;
      }
      const got = await commandAndReply(g.sim, cmd);
      assert.equal(got.reply.msg, c.msg, c.name);
      if (c.upload) {
        await waitUntil(
          async () => (await g.sim.requests()).slice(before).some((r) => r.endpoint === 'update_device'),
          10000,
          `${c.name}: the information upload`,
        );
      }
      await sleep(settleMs);
      assert.deepEqual(await consoleSession(g.sim, cmd.sid).down(), [], `${c.name}: no down message`);
    }
  } finally {
    for (const g of terminals.values()) await g.cleanup();
    await sshd.stop();
  }
});

test('three sessions at most: a fourth is refused until one of them closes', () =>
  withConsole({}, async (g, sshd) => {
    const open = [];
    for (let i = 0; i < 3; i++) {
      const s = await openSession(g.sim, openCommand(sshd));
      assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
      open.push(s);
    }
    const fourth = openCommand(sshd);
    const got = await commandAndReply(g.sim, fourth);
    assert.equal(got.reply.msg, 'SSH 打开失败：SSH 会话数已达上限(3)');
    await sleep(settleMs);
    assert.deepEqual(await consoleSession(g.sim, fourth.sid).down(), []);

    await open[0].up({ close: 1 });
    assert.equal((await open[0].waitClosed()).reason, '用户断开');
    const fifth = await openSession(g.sim, openCommand(sshd));
    assert.equal(fifth.first.kind, 'opened', JSON.stringify(fifth.first));
    // The other sessions still work.
    await open[2].type('echo st""ill\n');
    await open[2].waitOutput(/[\r\n]still\r\n/);
  }));

test('up messages act only with the session key, and a close wins over data in the same message', () =>
  withConsole({}, async (g, sshd) => {
    const s = await openSession(g.sim, openCommand(sshd));
    assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
    const marker = join(g.t.dir, 'typed-after-close');

    const foreign = [
      { name: 'wrong key', skey: `${s.skey.slice(1)}x` },
      {
        name: 'key in other case',
        skey: s.skey.toUpperCase() === s.skey ? s.skey.toLowerCase() : s.skey.toUpperCase(),
      },
      { name: 'no key', skey: '' },
    ];
    for (const f of foreign) await s.up({ skey: f.skey, data: `echo F""OREIGN-${f.name}\n` });
    // "close": true is not a number, so the whole message does not decode.
    await g.sim.consoleUp({
      sid: s.sid,
      raw: { sid: s.sid, skey: s.skey, close: true, data: Buffer.from('echo B""ADTYPE\n').toString('base64') },
    });
    // Up messages are handled in order, so once this one's output is back the ones before it were seen.
    await s.type('echo R""IGHT\n');
    const text = await s.waitOutput(/[\r\n]RIGHT\r\n/);
    assert.ok(!text.includes('OREIGN'), `messages with another key are not typed:\n${text}`);
    assert.ok(!text.includes('ADTYPE'), `a message that does not decode is ignored as a whole:\n${text}`);
    assert.ok(
      (await s.down()).every((d) => d.kind !== 'closed'),
      'the session is still open',
    );

    await s.up({ close: 1, data: `touch ${marker}\n` });
    assert.equal((await s.waitClosed()).reason, '用户断开');
    await sleep(settleMs);
    assert.ok(!existsSync(marker), 'the data sent with the close is not typed');
    await logged(g, `[SSH] 会话 ${s.sid} 已关闭：用户断开`);
  }));

test('SIGINT closes open sessions with "终端退出" before the offline status', () =>
  withConsole({}, async (g, sshd) => {
    const s = await openSession(g.sim, openCommand(sshd));
    assert.equal(s.first.kind, 'opened', JSON.stringify(s.first));
    g.run.child.kill('SIGINT');
    await g.run.exited;
    assert.deepEqual({ code: g.run.code, signal: g.run.signal }, { code: 0, signal: null });
    assert.match(g.run.stderr, stoppedAtEnd);

    const log = await g.sim.mqtt();
    const closedAt = log.findIndex(
      (m) => m.topic === `wol/demo/Ssh/${s.sid}/Down` && JSON.parse(m.payload).closed === true,
    );
    const offlineAt = log.findIndex((m) => m.topic === g.statusTopic && JSON.parse(m.payload).status === 0);
    assert.ok(closedAt >= 0, 'a closed message');
    assert.ok(offlineAt >= 0, 'the offline status');
    assert.ok(closedAt < offlineAt, 'the session closes before the terminal goes offline');
    assert.equal(JSON.parse(log[closedAt].payload).reason, '终端退出');
  }));

// The account exists only in the server's own mount namespace, which takes root to make.
const notRoot = process.getuid() !== 0 && 'the password account needs root';
test("a password login on an account of the server's own", { skip: notRoot }, async () => {
  const password = 'console-Pw-7731';
  await withConsole({ sshdOptions: { password } }, async (g, sshd) => {
    const cases = [
      { name: 'right password', pass: password, opens: true },
      { name: 'wrong password', pass: `${password}x`, opens: false },
    ];
    for (const c of cases) {
      const s = await openSession(
        g.sim,
        openCommand(sshd, { ssh_user: sshd.passwordUser, ssh_privkey: '', ssh_pass: c.pass }),
        30000,
      );
      if (!c.opens) {
        assert.equal(s.first.kind, 'closed', c.name);
        assert.ok(s.first.reason.startsWith('连接本机 sshd 失败：'), `${c.name}: ${s.first.reason}`);
        continue;
      }
      assert.equal(s.first.kind, 'opened', `${c.name}: ${JSON.stringify(s.first)}`);
      await s.type('echo "[$(id -un)]"\n');
      // The account's /bin/sh has no line editor: a line typed before its first prompt is echoed
      // by the terminal at once, so the answer may follow that prompt on the same line. The
      // bracketed name itself appears only in the answer.
      await s.waitOutput(new RegExp(String.raw`\[${sshd.passwordUser}\]\r\n`));
      await s.up({ close: 1 });
      await s.waitClosed();
    }
  });
});

test('a session whose shell does not read its input holds up neither commands nor other sessions', async () => {
  const listener = await udpListener(0);
  try {
    await withConsole({ args: ['-i', 'lo', '-b', '127.0.0.1', '-p', String(listener.port)] }, async (g, sshd) => {
      const stuck = await openSession(g.sim, openCommand(sshd));
      const other = await openSession(g.sim, openCommand(sshd));
      assert.deepEqual([stuck.first.kind, other.first.kind], ['opened', 'opened']);
      await stuck.type('sleep 30\n');
      await stuck.waitOutput(/sleep 30\r\n/);
      // 4 MiB of comment lines: more than the server's channel window and the pseudo-terminal's
      // buffer hold, so the terminal's writes into this session have to wait.
      const line = `#${'y'.repeat(1022)}\n`;
      for (let i = 0; i < 64; i++) await stuck.type(line.repeat(64));

      const sentAt = Date.now();
      const got = await commandAndReply(g.sim, { code: 100001, mac: '01:23:45:67:89:ab' }, { ms: 5000 });
      assert.equal(got.reply.msg, '指令正确：远程开机指令已执行。');
      assert.ok(got.at - sentAt < 5000, `answered after ${got.at - sentAt} ms`);
      await other.type('echo fr""ee\n');
      await other.waitOutput(/[\r\n]free\r\n/, 5000);
    });
  } finally {
    listener.close();
  }
});
