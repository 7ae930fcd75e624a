// Console sessions from the web page's side: the console-open command, typing into a session and
// reading what comes back on its down topic (through cloudsim's /console routes).
import { waitUntil } from './gateway.mjs';

let sessions = 0;
export const newSid = () => `e2e-${process.pid}-${++sessions}`;

// The terminal's configuration for a console on `sshd`.
export const sshConfig = (sshd, extra = {}) => ({ ssh_host: '127.0.0.1', ssh_port: String(sshd.port), ...extra });

// The console-open command for `sshd`'s login user with its private key; `fields` override or add
// (sid, ssh_user, ssh_pass, ssh_privkey, ssh_key, cols, rows and the overrides of POST /command).
export const openCommand = (sshd, fields = {}) => ({
  code: 100010,
  sid: newSid(),
  ssh_user: sshd.user,
  ssh_privkey: sshd.privateKeyText,
  cols: 120,
  rows: 30,
  ...fields,
});

// The bytes of one stream ("o" or "e") of `downs`, chunks put in order by seq.
export function streamBytes(downs, ch) {
  const chunks = downs.filter((d) => d.kind === 'output' && d.ch === ch).sort((a, b) => a.seq - b.seq);
  return Buffer.concat(chunks.map((d) => Buffer.from(d.dataB64, 'base64')));
}

// The seq numbers of one stream in arrival order.
export const streamSeqs = (downs, ch) => downs.filter((d) => d.kind === 'output' && d.ch === ch).map((d) => d.seq);

// A session as the web page holds it: `skey` is taken from its first down message.
export function consoleSession(sim, sid, skey = '') {
  const s = {
    sid,
    skey,
    down: () => sim.consoleDown(sid),
    // Sends one up message with this session's sid and key unless `m` gives its own.
    up: (m) => sim.consoleUp({ sid, skey: s.skey, ...m }),
    type: (text) => s.up({ data: text }),
    // Resolves to the down messages once `check(downs)` holds.
    async waitDown(check, ms, what) {
      let downs = [];
      await waitUntil(
        async () => check((downs = await s.down())),
        ms,
        () => `${what} on ${sid}; have ${JSON.stringify(downs.map((d) => d.payload))}`,
      );
      return downs;
    },
    // Resolves to the standard output text once it matches `pattern`.
    async waitOutput(pattern, ms = 10000) {
      const downs = await s.waitDown((d) => pattern.test(streamBytes(d, 'o').toString('utf8')), ms, String(pattern));
      return streamBytes(downs, 'o').toString('utf8');
    },
    // Resolves to the closed message.
    async waitClosed(ms = 15000) {
      const downs = await s.waitDown((d) => d.some((m) => m.kind === 'closed'), ms, 'a closed message');
      return downs.find((m) => m.kind === 'closed');
    },
  };
  return s;
}

// Publishes the console-open command and resolves to the session once its first down message
// (opened or closed) has arrived; `first` is that message.
export async function openSession(sim, command, ms = 15000) {
  const s = consoleSession(sim, command.sid);
  await sim.command(command);
  const downs = await s.waitDown(
    (d) => d.some((m) => m.kind === 'opened' || m.kind === 'closed'),
    ms,
    'the session to open',
  );
  s.first = downs[0];
  s.skey = s.first.skey;
  return s;
}
