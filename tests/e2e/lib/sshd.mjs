// A throw-away OpenSSH server for the console scenarios. Everything it uses lives in a temporary
// directory of its own (host key, configuration, authorized_keys, pid file); it listens on
// 127.0.0.1 only and leaves the machine's own ssh set-up alone.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { waitUntil } from './terminal.mjs';

const sshdBin = '/usr/sbin/sshd';

// The fingerprint the terminal shows for a host key: "SHA256:" and the padded Base64 of the
// SHA-256 of the key blob (51 characters), from the text of a .pub file.
export function fingerprintOf(publicKeyText) {
  const blob = Buffer.from(publicKeyText.trim().split(/\s+/)[1], 'base64');
  return `SHA256:${createHash('sha256').update(blob).digest('base64')}`;
}

function keygen(file, type) {
  rmSync(file, { force: true });
  rmSync(`${file}.pub`, { force: true });
  execFileSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-C', 'wol-e2e', '-f', file]);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The account for password logins: a name of the server's own, in copies of /etc/passwd and
// /etc/shadow that only the server's private mount namespace sees.
const passwordAccount = { user: 'wolconsole', uid: 64123, gid: 65534 };

function writeAccountFiles(dir, password) {
  const home = join(dir, 'home');
  chmodSync(dir, 0o711); // the account passes through to its home; the files keep their own modes
  mkdirSync(home, { recursive: true });
  chownSync(home, passwordAccount.uid, passwordAccount.gid);
  const hash = execFileSync('openssl', ['passwd', '-6', '-stdin'], { input: password, encoding: 'utf8' }).trim();
  const { user, uid, gid } = passwordAccount;
  writeFileSync(
    join(dir, 'passwd'),
    `${readFileSync('/etc/passwd', 'utf8')}${user}:x:${uid}:${gid}::${home}:/bin/sh\n`,
  );
  writeFileSync(join(dir, 'shadow'), `${readFileSync('/etc/shadow', 'utf8')}${user}:${hash}:19000:0:99999:7:::\n`, {
    mode: 0o600,
  });
}

function configText(dir, port, passwordLogin) {
  return [
    `ListenAddress 127.0.0.1:${port}`,
    `HostKey ${join(dir, 'host_key')}`,
    `PidFile ${join(dir, 'sshd.pid')}`,
    `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
    'PermitRootLogin prohibit-password',
    'PubkeyAuthentication yes',
    `PasswordAuthentication ${passwordLogin ? 'yes' : 'no'}`,
    'KbdInteractiveAuthentication no',
    'UsePAM no',
    'StrictModes no',
    'UseDNS no',
    'PrintMotd no',
    'PrintLastLog no',
    'X11Forwarding no',
    'AllowTcpForwarding no',
    'MaxStartups 30',
    'LogLevel VERBOSE',
    // An empty home for every session: the shell then reads none of the host account's start
    // files (a profile that takes a lock, as a version manager's rehash does, can hold a login
    // for a minute when an earlier session was cut off while holding it).
    `SetEnv HOME=${join(dir, 'session-home')}`,
    '',
  ].join('\n');
}

// Servers a test did not stop (it failed midway) are killed and their folders removed when the test
// file's process ends.
const unstopped = new Set();
process.on('exit', () => {
  for (const server of unstopped) server.abandon();
});

// Starts the server on a free loopback port. The login user is the one running the tests, with
// the key pair in `privateKeyText`; `password` also lets `passwordUser` log in with it (this needs
// root: the account exists only in the server's own mount namespace). Resolves to
// { port, user, privateKeyText, hostKeyFingerprint, passwordUser, log(), restart(), stop() }.
export async function startSshd({ keyType = 'ed25519', password } = {}) {
  if (!existsSync('/run/sshd')) throw new Error('sshd needs its privilege separation directory /run/sshd');
  const dir = mkdtempSync(join(tmpdir(), 'wol-sshd-'));
  const userKey = join(dir, 'user_key');
  keygen(userKey, keyType);
  writeFileSync(join(dir, 'authorized_keys'), readFileSync(`${userKey}.pub`));
  if (password !== undefined) writeAccountFiles(dir, password);
  const configFile = join(dir, 'sshd_config');
  mkdirSync(join(dir, 'session-home'), { mode: 0o755 });

  const server = {
    port: 0,
    user: userInfo().username,
    privateKeyText: readFileSync(userKey, 'utf8'),
    passwordUser: password !== undefined ? passwordAccount.user : undefined,
    hostKeyFingerprint: '',
    log: () => '',
  };
  let child = null;

  // (Re)starts the server with a newly generated host key, on the same port once it has one.
  async function launch() {
    keygen(join(dir, 'host_key'), 'ed25519');
    server.hostKeyFingerprint = fingerprintOf(readFileSync(join(dir, 'host_key.pub'), 'utf8'));
    for (let attempt = 0; ; attempt++) {
      const port = server.port || (await freePort());
      writeFileSync(configFile, configText(dir, port, password !== undefined));
      const [cmd, args] =
        password === undefined
          ? [sshdBin, ['-D', '-e', '-f', configFile]]
          : [
              'unshare',
              [
                '-m',
                '--propagation',
                'private',
                '/bin/sh',
                '-c',
                'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/shadow && exec "$3" -D -e -f "$4"',
                'sh',
                join(dir, 'passwd'),
                join(dir, 'shadow'),
                sshdBin,
                configFile,
              ],
            ];
      const run = { proc: spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] }), stderr: '', exited: false };
      child = run; // halt() and abandon() stop it, also when it never comes up
      run.proc.stderr.setEncoding('utf8').on('data', (d) => {
        run.stderr += d;
      });
      run.closed = new Promise((r) =>
        run.proc.on('close', () => {
          run.exited = true;
          r();
        }),
      );
      server.log = () => run.stderr;
      await waitUntil(
        () => run.exited || run.stderr.includes(`Server listening on 127.0.0.1 port ${port}.`),
        10000,
        `sshd on port ${port}; have:\n${run.stderr}`,
      );
      if (!run.exited) {
        server.port = port;
        return;
      }
      // A port taken between choosing and binding: choose again (a restart keeps its port).
      if (server.port || attempt >= 3) throw new Error(`sshd did not start:\n${run.stderr}`);
    }
  }

  async function halt() {
    if (!child) return;
    const run = child;
    child = null;
    if (!run.exited) run.proc.kill('SIGTERM');
    await run.closed;
  }

  const abandon = () => {
    if (child && !child.exited) child.proc.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await launch();
  } catch (e) {
    abandon();
    throw e;
  }
  unstopped.add(server);
  return Object.assign(server, {
    abandon,
    // Stops the server and starts it again on the same port with another host key.
    async restart() {
      await halt();
      await launch();
    },
    async stop() {
      await halt();
      rmSync(dir, { recursive: true, force: true });
      unstopped.delete(server);
    },
  });
}
