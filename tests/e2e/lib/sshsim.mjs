// A scriptable SSH server for the console scenarios, built on the ssh2 package: it accepts the logins it is told to, asks chosen keyboard-interactive
// questions, can refuse the pseudo-terminal or the shell, writes a chosen number of bytes on the
// shell's standard output and standard error and then ends it, and records everything it saw.
// It listens on 127.0.0.1 only.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import ssh2 from 'ssh2';
import { fingerprintOf } from './sshd.mjs';

const { Server, utils } = ssh2;

// A key pair made by ssh-keygen in a temporary directory: { privateKeyText, publicKeyText }.
// `passphrase` encrypts the private key; `format` ('PEM', 'PKCS8') overrides OpenSSH's own.
export function makeKeyPair({ type = 'ed25519', passphrase = '', format } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'wol-sshsim-key-'));
  try {
    const file = join(dir, 'key');
    const args = ['-q', '-t', type, '-N', passphrase, '-C', 'wol-e2e', '-f', file];
    if (format) args.push('-m', format);
    execFileSync('ssh-keygen', args);
    return { privateKeyText: readFileSync(file, 'utf8'), publicKeyText: readFileSync(`${file}.pub`, 'utf8') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The bytes the shell writes on `ch` ('o' standard output, 'e' standard error): every byte value
// in a pattern of its own per stream, so a lost, repeated or swapped chunk shows.
export function shellBytes(ch, n) {
  const step = ch === 'o' ? 7 : 13;
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i++) out[i] = (i * step + (i >> 8)) & 0xff;
  return out;
}

const chunkSize = 1000;

// The behaviour of the server; configure() replaces it for the connections after the call.
//  user: the only user name accepted (any when undefined)
//  publicKeys: .pub texts whose private keys may log in (ed25519 and ECDSA: the terminal's SSH
//    library offers RSA keys to OpenSSH but not to this server)
//  password: the password accepted (password logins are refused when undefined)
//  questions: [{ prompt, echo, answer }] asked in one keyboard-interactive round; the login
//    passes when every answer matches (keyboard-interactive is refused when undefined)
//  refusePty, refuseShell: answer that request with a failure
//  stallAuth: a method ('password', 'publickey', 'keyboard-interactive') whose requests are
//    never answered, as a server that hangs during the login
//  emptyRounds: keyboard-interactive asks round after round with no question in it, for ever
//  stdoutBytes, stderrBytes: what the shell writes (shellBytes), in alternating chunks, before it
//    ends with exit status 0; with both 0 the shell stays open until the client closes it
const defaults = {
  user: undefined,
  publicKeys: [],
  password: undefined,
  questions: undefined,
  refusePty: false,
  refuseShell: false,
  stallAuth: undefined,
  emptyRounds: false,
  stdoutBytes: 0,
  stderrBytes: 0,
};

function newSeen() {
  // auths: { user, method, ok, ... } per attempt; ptys: { term, cols, rows } per request;
  // windowChanges: { cols, rows }; shells: requests seen; data: what the client typed;
  // emptyRounds: empty keyboard-interactive rounds answered; closed: connections that ended.
  return {
    connections: 0,
    closed: 0,
    auths: [],
    ptys: [],
    windowChanges: [],
    shells: 0,
    exits: 0,
    emptyRounds: 0,
    data: Buffer.alloc(0),
  };
}

// Starts the server on a free loopback port with a fresh host key of `hostKeyType`. Resolves to
// { port, hostKeyFingerprint, seen, configure(options), stop() }; `seen` is replaced by configure.
export async function startSshSim(options = {}) {
  const { hostKeyType = 'ed25519', ...behaviour } = options;
  const hostKey = makeKeyPair({ type: hostKeyType });
  const sim = { port: 0, hostKeyFingerprint: fingerprintOf(hostKey.publicKeyText), seen: newSeen() };
  let script;
  let accepted;
  const configure = (o = {}) => {
    script = { ...defaults, ...o };
    accepted = script.publicKeys.map((text) => {
      const key = utils.parseKey(text);
      if (key instanceof Error) throw key;
      return key;
    });
    sim.seen = newSeen();
  };
  configure(behaviour);

  const methods = () => [
    ...(accepted.length ? ['publickey'] : []),
    ...(script.password !== undefined ? ['password'] : []),
    ...(script.questions || script.emptyRounds ? ['keyboard-interactive'] : []),
  ];

  function authenticate(ctx, seen) {
    const attempt = { user: ctx.username, method: ctx.method };
    seen.auths.push(attempt);
    if (ctx.method === script.stallAuth) {
      attempt.stalled = true;
      return undefined; // never answered
    }
    if (ctx.method === 'keyboard-interactive' && script.emptyRounds) {
      const round = () =>
        ctx.prompt([], () => {
          seen.emptyRounds++;
          round();
        });
      return round();
    }
    const decide = (ok) => {
      attempt.ok = ok && (script.user === undefined || ctx.username === script.user);
      if (attempt.ok) ctx.accept();
      else ctx.reject(methods());
    };
    switch (ctx.method) {
      case 'publickey': {
        attempt.signed = ctx.signature !== undefined;
        // The blob names the key type; the algorithm may be a signature one (rsa-sha2-512).
        attempt.algo = ctx.key.algo;
        const key = accepted.find((k) => k.getPublicSSH().equals(ctx.key.data));
        return decide(
          key !== undefined && (!ctx.signature || key.verify(ctx.blob, ctx.signature, ctx.hashAlgo) === true),
        );
      }
      case 'password':
        attempt.password = ctx.password;
        return decide(script.password !== undefined && ctx.password === script.password);
      case 'keyboard-interactive': {
        const questions = script.questions;
        if (!questions) return decide(false);
        return ctx.prompt(
          questions.map(({ prompt, echo }) => ({ prompt, echo })),
          (answers) => {
            attempt.answers = answers;
            decide(answers.length === questions.length && questions.every((q, i) => answers[i] === q.answer));
          },
        );
      }
      default:
        return decide(false);
    }
  }

  // Writes the configured output in alternating chunks, waits until ssh2 has taken all of it,
  // then reports exit status 0 and closes the channel.
  function runShell(channel, seen) {
    const o = shellBytes('o', script.stdoutBytes);
    const e = shellBytes('e', script.stderrBytes);
    if (o.length === 0 && e.length === 0) return;
    const writes = [];
    const written = (stream, chunk) => new Promise((r) => stream.write(chunk, r));
    for (let at = 0; at < Math.max(o.length, e.length); at += chunkSize) {
      if (at < e.length) writes.push(written(channel.stderr, e.subarray(at, at + chunkSize)));
      if (at < o.length) writes.push(written(channel, o.subarray(at, at + chunkSize)));
    }
    Promise.all(writes).then(() => {
      seen.exits++;
      channel.exit(0);
      channel.end();
    });
  }

  const clients = new Set();
  const server = new Server({ hostKeys: [hostKey.privateKeyText] }, (client) => {
    const seen = sim.seen;
    seen.connections++;
    clients.add(client);
    client.on('close', () => {
      clients.delete(client);
      seen.closed++;
    });
    client.on('error', () => {});
    client.on('authentication', (ctx) => authenticate(ctx, seen));
    client.on('ready', () => {
      client.on('session', (acceptSession) => {
        const session = acceptSession();
        session.on('pty', (accept, reject, info) => {
          seen.ptys.push({ term: info.term, cols: info.cols, rows: info.rows });
          if (script.refusePty) reject?.();
          else accept?.();
        });
        session.on('window-change', (accept, reject, info) => {
          seen.windowChanges.push({ cols: info.cols, rows: info.rows });
          accept?.();
        });
        session.on('shell', (accept, reject) => {
          seen.shells++;
          if (script.refuseShell) {
            reject?.();
            return;
          }
          const channel = accept();
          channel.on('data', (d) => {
            seen.data = Buffer.concat([seen.data, d]);
          });
          channel.on('error', () => {});
          runShell(channel, seen);
        });
      });
    });
  });

  await new Promise((res, rej) => {
    server.once('error', rej);
    server.listen(0, '127.0.0.1', () => {
      server.off('error', rej);
      res();
    });
  });
  sim.port = server.address().port;
  return Object.assign(sim, {
    configure,
    async stop() {
      for (const c of clients) c.end();
      await new Promise((r) => server.close(r));
    },
  });
}
