// Helpers for the self-update scenarios: the newer build, the files an update leaves beside the
// program, upgrade commands, progress reports and the terminal's starts within one process.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { repliesSince } from './gateway.mjs';
import { binaryPath, literal, logStamp, waitUntil } from './terminal.mjs';

// The same program built with version 9.9 ("wol terminal v9.9").
export const nextBinaryPath = join(dirname(binaryPath), 'wol-terminal-next');

// The update files in the program directory.
export const files = {
  fresh: '.wol_update_new',
  pending: '.wol_update_pending',
  ok: '.wol_update_ok',
  rollback: '.wol_update_rollback',
  backup: 'wol-terminal.bak',
  failed: 'wol-terminal.new-failed',
};

export const at = (t, name) => join(t.dir, name);
export const has = (t, name) => existsSync(join(t.dir, name));
export const sameBytes = (a, b) => readFileSync(a).equals(readFileSync(b));
// The program directory as the terminal names it (symbolic links resolved).
export const programDir = (t) => realpathSync(t.dir);

// What `file -v` prints, or how it failed.
export function versionOf(file) {
  const run = spawnSync(file, ['-v'], { encoding: 'utf8', timeout: 10000 });
  return run.status === 0 ? run.stdout : `failed: ${run.error?.message ?? `status ${run.status} signal ${run.signal}`}`;
}

// Puts `program` under the program path and `backup` (if given) beside it, and removes every
// other update file.
export function placeProgram(t, { program = binaryPath, backup } = {}) {
  for (const name of Object.values(files)) rmSync(at(t, name), { force: true });
  copyFileSync(program, t.bin);
  if (backup) copyFileSync(backup, at(t, files.backup));
}

export const writeMarker = (t, text) => writeFileSync(at(t, files.pending), text);

// ELF machine numbers as the terminal names them.
const ELF_MACHINES = { 3: 'x86', 62: 'x86-64', 40: 'ARM', 183: 'AArch64' };

// The processor the terminal's program is for, as its refusals name it ("ELF 64 位 x86-64").
export function programProcessor(file = binaryPath) {
  const h = readFileSync(file).subarray(0, 20);
  return `ELF ${h[4] === 1 ? 32 : 64} 位 ${ELF_MACHINES[h.readUInt16LE(18)]}${h.readUInt16LE(18) === 40 ? ' 硬浮点' : ''}`;
}

// Hex of the first bytes of a package for the terminal's own processor that the system cannot
// load: the real program's ELF header with its program-header size and count zeroed.
export function unloadableHead(file = binaryPath) {
  const h = Buffer.from(readFileSync(file).subarray(0, 64));
  const at = h[4] === 1 ? 42 : 54; // e_phentsize, then e_phnum
  h.fill(0, at, at + 4);
  return h.toString('hex');
}

// Hex of a 64-bit little-endian ELF program header for another processor (AArch64, or x86-64
// for an AArch64 terminal), and that processor's name.
export function foreignHead(file = binaryPath) {
  const machine = readFileSync(file).readUInt16LE(18) === 183 ? 62 : 183;
  const h = Buffer.alloc(64);
  Buffer.from('7f454c46020101', 'hex').copy(h);
  h.writeUInt16LE(3, 16); // a position-independent program
  h.writeUInt16LE(machine, 18);
  return { head: h.toString('hex'), processor: `ELF 64 位 ${ELF_MACHINES[machine]}` };
}

// A signed upgrade command (POST /command) for a package from addPackage, as version 9.9;
// `fields` override the command's fields, `extra` the command request (servercode, ...).
export function upgradeCommand(pkg, fields = {}, extra = {}) {
  return {
    code: 100040,
    fields: { url: pkg.http, sha256: pkg.sha256, size: pkg.size, version: 9.9, ...fields },
    ...extra,
  };
}

// Two upgrade commands signed within one second carry the same credential, which the terminal
// takes for a replay: scenarios that mean two commands wait for the next second between them.
export async function nextSecond() {
  const now = Math.floor(Date.now() / 1000);
  await waitUntil(() => Math.floor(Date.now() / 1000) > now, 2000, 'the next second');
}

// The message texts of the upgrade replies since `since`, once there are `count` of them.
export async function upgradeReplies(sim, since, count, ms = 60000) {
  let got = [];
  await waitUntil(
    async () => {
      got = (await repliesSince(sim, since)).filter((m) => m.reply.type === '终端升级');
      return got.length >= count;
    },
    ms,
    `${count} upgrade replies; have ${JSON.stringify(got.map((m) => m.reply.msg))}`,
  );
  return got.map((m) => m.reply.msg);
}

// The progress reports sent at or after `since`.
export async function progressSince(sim, since) {
  return (await sim.progress()).filter((r) => r.at >= since);
}

// Resolves to the reports since `since` once one of `state` is among them. Polls often, for
// scenarios that act at that moment.
export async function progressReached(sim, since, state, ms = 60000) {
  const deadline = Date.now() + ms;
  let got = [];
  while (Date.now() < deadline) {
    got = await progressSince(sim, since);
    if (got.some((r) => r.state === state)) return got;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`timed out after ${ms} ms waiting for progress state ${state}; have ${JSON.stringify(got)}`);
}

// How often the process has begun its start-up (the first host-fact line) and connected to the
// broker. A restart in place prints both again on the same pipes.
export const starts = (run) => (run.stdout.match(/^操作系统： /gm) ?? []).length;
export const connections = (run) => (run.stderr.match(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/g) ?? []).length;

export async function waitForConnections(run, count, ms = 30000) {
  await waitUntil(
    () => connections(run) >= count,
    ms,
    `connection ${count}; stdout:\n${run.stdout}\nstderr:\n${run.stderr}`,
  );
}

// A `logf` line (time prefix, on standard output) with this exact text.
export const logfLine = (text) => new RegExp(`^${logStamp}${literal(text)}$`, 'm');

// The peak resident set of a process in kB.
export function peakRssKb(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB$/m)[1]);
}
