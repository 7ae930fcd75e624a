// Starts the real wol-terminal binary in scratch directories and watches its console.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const binaryPath = process.env.WOL_TERMINAL_BIN ?? resolve(here, '../../../build/wol-terminal');

// A fresh directory holding a copy of the binary; cleanup() kills the terminals started in it
// and removes it.
export function scratchTerminal() {
  const dir = mkdtempSync(join(tmpdir(), 'wol-e2e-'));
  const bin = join(dir, 'wol-terminal');
  copyFileSync(binaryPath, bin);
  const cleanup = () => {
    for (const run of running) if (run.cwd === dir) run.child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  return { dir, bin, files: () => readdirSync(dir).sort(), cleanup };
}

// Polls `predicate` until it holds or `ms` pass.
export async function waitUntil(predicate, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}

const running = new Set();

// Kills every terminal still running, so a failed test leaves nothing behind. Use as afterEach.
export function killAll() {
  for (const run of running) run.child.kill('SIGKILL');
}

// A running terminal. `command` is the program to run (the binary unless wrapped, for example
// by `ip netns exec`). stdin: 'closed' runs it with standard input closed, 'null' with
// /dev/null, 'pipe' with a pipe the test writes to.
export function startTerminal(command, args = [], { cwd, stdin = 'null', env } = {}) {
  let cmd = command;
  let argv = args;
  if (stdin === 'closed') {
    cmd = '/bin/sh';
    argv = ['-c', 'exec "$0" "$@" <&-', command, ...args];
  }
  const child = spawn(cmd, argv, {
    cwd,
    env: { ...process.env, TZ: 'UTC', ...env },
    stdio: [stdin === 'pipe' ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  const run = { child, cwd, stdout: '', stderr: '', code: undefined, signal: undefined };
  running.add(run);
  const startedAt = Date.now();
  child.stdout.setEncoding('utf8').on('data', (d) => {
    run.firstOutputAfterMs ??= Date.now() - startedAt;
    run.stdout += d;
  });
  child.stderr.setEncoding('utf8').on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((res) => child.on('close', (code, signal) => {
    running.delete(run);
    run.code = code;
    run.signal = signal;
    res(run);
  }));
  run.waitFor = (pattern, ms = 10000, stream = 'stdout') =>
    waitUntil(() => pattern.test(run[stream]), ms, `${pattern} on ${stream}; have:\n${run.stdout}\n${run.stderr}`);
  return run;
}

export const bindNoticeEnd = /####  当前绑定账号：.*  机器码：.*\n/;
// Logged once the terminal listens for SIGINT/SIGTERM (before that they end it the default way).
export const serviceLoopStarted = /\[MQTT\] 客户端\[/;
export const logStamp = String.raw`\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;
// The end of the console after a stop signal: the gateway's last line, or the schedule loop's own
// stop line just after it when that thread got to run later (the two loops stop side by side).
export const stoppedAtEnd = new RegExp(String.raw`\[MQTT\] 终端已停止运行。\n(?:${logStamp}\[定时任务\] 本地调度循环已停止\n)?$`);
