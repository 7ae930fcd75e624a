// The console relay against a scriptable SSH server (lib/sshsim.mjs) on 127.0.0.1: the login
// methods and their failures, keyboard-interactive questions relayed to the web page, refused
// pseudo-terminal and shell requests, the pseudo-terminal's type and size, and both output streams
// delivered exactly and in order before the close.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSession, newSid, openSession, sshConfig, streamBytes, streamSeqs } from './lib/console.mjs';
import { connectedTerminal, waitUntil } from './lib/gateway.mjs';
import { makeKeyPair, shellBytes, startSshSim } from './lib/sshsim.mjs';
import { killAll } from './lib/terminal.mjs';

afterEach(killAll);

const user = 'tester';
const clientKey = makeKeyPair();

// The console-open command for `user` with no credentials unless `fields` give them.
const command = (fields = {}) => ({ code: 100010, sid: newSid(), ssh_user: user, cols: 120, rows: 30, ...fields });

// Runs `body(g, sim)` with a scriptable server (started with `simOptions`) and a connected
// terminal configured for it, and removes both afterwards.
async function withSim(simOptions, body) {
  const sim = await startSshSim({ user, ...simOptions });
  let g;
  try {
    g = await connectedTerminal({ config: sshConfig(sim) });
    return await body(g, sim);
  } catch (e) {
    // The terminal's own account of the failure travels with the error.
    if (g)
      e.message += `\n--- terminal stdout:\n${g.run.stdout}\n--- terminal stderr:\n${g.run.stderr}\n--- server saw: ${JSON.stringify(sim.seen)}`;
    throw e;
  } finally {
    await g?.cleanup();
    await sim.stop();
  }
}

// Closes an opened session from the page and waits for its closed message.
async function closeFromPage(s) {
  await s.up({ close: 1 });
  assert.equal((await s.waitClosed()).reason, '用户断开');
}

test('keyboard-interactive questions go down one by one and the answers decide the login', () =>
  withSim({}, async (g, sim) => {
    const questions = [
      { prompt: 'Verification code: ', echo: true, answer: '246810' },
      { prompt: 'Password: ', echo: false, answer: 'kbd-Pw 9' },
    ];
    const cases = [
      { name: 'right answers', answers: ['246810', 'kbd-Pw 9'], opens: true },
      { name: 'wrong second answer', answers: ['246810', 'kbd-Pw 8'], opens: false },
    ];
    for (const c of cases) {
      sim.configure({ user, questions });
      const cmd = command();
      const s = consoleSession(g.sim, cmd.sid);
      await g.sim.command(cmd);
      for (let i = 0; i < questions.length; i++) {
        const downs = await s.waitDown(
          (d) => d.filter((m) => m.kind === 'prompt').length > i,
          15000,
          `${c.name}: prompt ${i + 1}`,
        );
        const prompts = downs.filter((m) => m.kind === 'prompt');
        assert.equal(prompts.length, i + 1, `${c.name}: the next question waits for the answer to this one`);
        assert.deepEqual(
          downs.map((m) => m.kind),
          prompts.map(() => 'prompt'),
          `${c.name}: nothing but questions so far`,
        );
        assert.deepEqual(
          { prompt: prompts[i].prompt, echo: prompts[i].echo },
          { prompt: questions[i].prompt, echo: questions[i].echo },
          c.name,
        );
        s.skey = prompts[0].skey;
        await s.up({ answer: c.answers[i] });
      }
      const downs = await s.waitDown(
        (d) => d.some((m) => m.kind === 'opened' || m.kind === 'closed'),
        15000,
        `${c.name}: the outcome`,
      );
      const outcome = downs.find((m) => m.kind === 'opened' || m.kind === 'closed');
      const kbd = sim.seen.auths.filter((a) => a.method === 'keyboard-interactive');
      assert.deepEqual(
        kbd.map((a) => a.answers),
        [c.answers],
        `${c.name}: the answers reach the server in order, once`,
      );
      if (c.opens) {
        assert.equal(outcome.kind, 'opened', `${c.name}: ${JSON.stringify(outcome)}`);
        assert.equal(sim.seen.shells, 1);
        await closeFromPage(s);
      } else {
        assert.equal(outcome.kind, 'closed', `${c.name}: ${JSON.stringify(outcome)}`);
        assert.ok(outcome.reason.startsWith('连接本机 sshd 失败：'), `${c.name}: ${outcome.reason}`);
        assert.equal(sim.seen.shells, 0);
      }
    }
  }));

test('password, private key and encrypted private key logins, and keys that cannot be used', async () => {
  const encrypted = makeKeyPair({ passphrase: 'secret' });
  const encryptedPem = makeKeyPair({ type: 'ecdsa', passphrase: 'secret', format: 'PEM' });
  const rsa = makeKeyPair({ type: 'rsa' });
  const isEncrypted = 'SSH 私钥无法解析：私钥已加密，请在密码框填写私钥口令';
  const isPublic = 'SSH 私钥无法解析：这看起来是公钥，请粘贴私钥（以 -----BEGIN ... PRIVATE KEY----- 开头）';
  const cases = [
    { name: 'password', sim: { password: 'Pw-3141' }, cmd: { ssh_pass: 'Pw-3141' }, via: 'password' },
    {
      name: 'wrong password',
      sim: { password: 'Pw-3141' },
      cmd: { ssh_pass: 'Pw-3142' },
      prefix: '连接本机 sshd 失败：',
    },
    {
      name: 'private key',
      sim: { publicKeys: [clientKey.publicKeyText] },
      cmd: { ssh_privkey: clientKey.privateKeyText },
      via: 'publickey',
    },
    // The password field holds the key's passphrase; the key itself logs in.
    {
      name: 'encrypted key and its passphrase',
      sim: { publicKeys: [encrypted.publicKeyText] },
      cmd: { ssh_privkey: encrypted.privateKeyText, ssh_pass: 'secret' },
      via: 'publickey',
    },
    {
      name: 'encrypted PEM key and its passphrase',
      sim: { publicKeys: [encryptedPem.publicKeyText] },
      cmd: { ssh_privkey: encryptedPem.privateKeyText, ssh_pass: 'secret' },
      via: 'publickey',
    },
    {
      name: 'encrypted key without passphrase',
      sim: { publicKeys: [encrypted.publicKeyText] },
      cmd: { ssh_privkey: encrypted.privateKeyText },
      reason: isEncrypted,
    },
    {
      name: 'encrypted PEM key without passphrase',
      sim: { publicKeys: [encryptedPem.publicKeyText] },
      cmd: { ssh_privkey: encryptedPem.privateKeyText },
      reason: isEncrypted,
    },
    // Only the one-line RSA form is named as a public key; other types reach the key parser,
    // which finds no private key in them.
    {
      name: 'ed25519 public key pasted',
      sim: { publicKeys: [clientKey.publicKeyText] },
      cmd: { ssh_privkey: clientKey.publicKeyText },
      prefix: 'SSH 私钥无法解析：',
    },
    {
      name: 'ecdsa public key pasted',
      sim: { publicKeys: [encryptedPem.publicKeyText] },
      cmd: { ssh_privkey: encryptedPem.publicKeyText },
      prefix: 'SSH 私钥无法解析：',
    },
    {
      name: 'rsa public key pasted',
      sim: { publicKeys: [rsa.publicKeyText] },
      cmd: { ssh_privkey: rsa.publicKeyText },
      reason: isPublic,
    },
  ];
  await withSim({}, async (g, sim) => {
    const failures = [];
    for (const c of cases) {
      sim.configure({ user, ...c.sim });
      const s = await openSession(g.sim, command(c.cmd));
      const got = s.first.kind === 'opened' ? 'opened' : s.first.reason;
      if (c.via) {
        if (got !== 'opened') {
          failures.push(`${c.name}: expected opened, got ${JSON.stringify(got)}`);
          continue;
        }
        const ok = sim.seen.auths.filter((a) => a.ok);
        assert.deepEqual(
          ok.map((a) => [a.user, a.method]),
          [[user, c.via]],
          `${c.name}: logged in by ${c.via}`,
        );
        await closeFromPage(s);
      } else if (c.reason ? got !== c.reason : !got.startsWith(c.prefix)) {
        failures.push(`${c.name}: expected ${JSON.stringify(c.reason ?? `${c.prefix}…`)}, got ${JSON.stringify(got)}`);
      } else if (c.reason) {
        assert.equal(sim.seen.connections, 0, `${c.name}: a key that cannot be used is refused before dialling`);
      }
    }
    assert.deepEqual(failures, []);
  });
});

test("the pseudo-terminal is xterm-256color at the command's size, and refused requests close the session", () =>
  withSim({}, async (g, sim) => {
    const cases = [
      { name: 'given size', size: { cols: 100, rows: 40 }, pty: { cols: 100, rows: 40 }, opens: true },
      { name: 'sizes below 1', size: { cols: 0, rows: -5 }, pty: { cols: 120, rows: 30 }, opens: true },
      {
        name: 'PTY refused',
        sim: { refusePty: true },
        size: { cols: 80, rows: 24 },
        pty: { cols: 80, rows: 24 },
        prefix: '申请 PTY 失败：',
        shells: 0,
      },
      {
        name: 'shell refused',
        sim: { refuseShell: true },
        size: { cols: 80, rows: 24 },
        pty: { cols: 80, rows: 24 },
        prefix: '请求 shell 失败：',
        shells: 1,
      },
    ];
    for (const c of cases) {
      sim.configure({ user, publicKeys: [clientKey.publicKeyText], ...c.sim });
      const s = await openSession(g.sim, command({ ssh_privkey: clientKey.privateKeyText, ...c.size }));
      assert.deepEqual(sim.seen.ptys, [{ term: 'xterm-256color', ...c.pty }], c.name);
      if (!c.opens) {
        assert.equal(s.first.kind, 'closed', `${c.name}: ${JSON.stringify(s.first)}`);
        assert.ok(s.first.reason.startsWith(c.prefix), `${c.name}: ${s.first.reason}`);
        assert.equal(sim.seen.shells, c.shells, `${c.name}: shell requests`);
        continue;
      }
      assert.equal(s.first.kind, 'opened', `${c.name}: ${JSON.stringify(s.first)}`);
      // A resize from the page is a window change of columns and rows, in that order on the wire.
      await s.up({ resize: [50, 160] });
      await waitUntil(async () => sim.seen.windowChanges.length > 0, 10000, `${c.name}: the window change`);
      assert.deepEqual(sim.seen.windowChanges, [{ cols: 160, rows: 50 }], c.name);
      await s.type('typed\n');
      await waitUntil(
        async () => sim.seen.data.toString() === 'typed\n',
        10000,
        `${c.name}: the typed text; have ${JSON.stringify(sim.seen.data.toString())}`,
      );
      await closeFromPage(s);
    }
  }));

test('standard output and standard error arrive exactly, numbered from 1, before the end of the session', () =>
  withSim({}, async (g, sim) => {
    const cases = [
      { name: 'standard error only', stdoutBytes: 0, stderrBytes: 3000 },
      { name: 'both streams', stdoutBytes: 20000, stderrBytes: 20000 },
      { name: 'much output, little error', stdoutBytes: 150000, stderrBytes: 1 },
      { name: 'standard output only', stdoutBytes: 5000, stderrBytes: 0 },
    ];
    for (const c of cases) {
      sim.configure({
        user,
        publicKeys: [clientKey.publicKeyText],
        stdoutBytes: c.stdoutBytes,
        stderrBytes: c.stderrBytes,
      });
      const s = await openSession(g.sim, command({ ssh_privkey: clientKey.privateKeyText }));
      assert.equal(s.first.kind, 'opened', `${c.name}: ${JSON.stringify(s.first)}`);
      const closed = await s.waitClosed(30000);
      assert.equal(closed.reason, '会话结束', c.name);
      const downs = await s.down();
      assert.equal(sim.seen.exits, 1, `${c.name}: the shell ended`);
      const expected = { o: shellBytes('o', c.stdoutBytes), e: shellBytes('e', c.stderrBytes) };
      for (const ch of ['o', 'e']) {
        const got = streamBytes(downs, ch);
        assert.equal(got.length, expected[ch].length, `${c.name}: "${ch}" byte count`);
        assert.ok(got.equals(expected[ch]), `${c.name}: "${ch}" bytes as written`);
        const seqs = streamSeqs(downs, ch);
        assert.deepEqual(
          seqs,
          seqs.map((_, i) => i + 1),
          `${c.name}: "${ch}" chunks numbered 1.. in order without gaps`,
        );
      }
      assert.ok(
        downs.filter((d) => d.kind === 'output').every((d) => Buffer.from(d.dataB64, 'base64').length <= 4096),
        `${c.name}: chunks of 4096 bytes at most`,
      );
      assert.equal(
        downs.at(-1).payload,
        closed.payload,
        `${c.name}: the closed message comes last, after every output chunk`,
      );
      assert.equal(downs.filter((d) => d.kind === 'closed').length, 1, c.name);
    }
  }));
