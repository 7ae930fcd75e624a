// Starts the real wol-terminal binary in scratch directories and watches its console.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const binaryPath = process.env.WOL_TERMINAL_BIN ?? resolve(here, '../../../build/wol-terminal');
// The system the program under test is built for ("linux", or "windows" for a build run under
// Wine through tests/e2e/wine-terminal.sh), as its host facts name it.
export const targetOS = process.env.WOL_TARGET_OS ?? 'linux';

// A fresh directory holding a copy of the binary (or of `binary`, a test build of the terminal,
// under the same name); cleanup() kills the terminals started in it and removes it.
export function scratchTerminal(binary = binaryPath) {
  const dir = mkdtempSync(join(tmpdir(), 'wol-e2e-'));
  scratchDirs.add(dir);
  const bin = join(dir, 'wol-terminal');
  copyFileSync(binary, bin);
  const cleanup = () => {
    for (const run of running) if (run.cwd === dir) killGroup(run);
    rmSync(dir, { recursive: true, force: true });
    scratchDirs.delete(dir);
  };
  return { dir, bin, files: () => readdirSync(dir).sort(), cleanup };
}

// The last lines of an output, or a sanitizer's report in it from its start (what it found, and
// where), for the message of a failed check.
export const endOf = (text) => {
  const at = text.search(/^(==\d+==ERROR: |WARNING: ThreadSanitizer)/m);
  return (at >= 0 ? text.slice(at).split('\n').slice(0, 100) : text.split('\n').slice(-6)).join('\n');
};

// `text` as a regular expression that matches it literally.
export const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Polls `check` until it holds or `ms` pass; `check` may be async (one call at a time). `what`
// may be a function, to describe the state at the time-out rather than at the start.
export async function waitUntil(check, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${typeof what === 'function' ? what() : what}`);
}

const running = new Set();
const scratchDirs = new Set();

// What a test that failed midway did not clean up goes when the test file's process ends.
process.on('exit', () => {
  killAll();
  for (const dir of scratchDirs) rmSync(dir, { recursive: true, force: true });
});

// Kills every terminal still running, so a failed test leaves nothing behind. Use as afterEach.
export function killAll() {
  for (const run of running) killGroup(run);
}

// Each terminal runs in a process group of its own, as a job started from a shell does: the
// group holds what it started (an update's watcher, the old program that one restores).
export function killGroup(run, signal = 'SIGKILL') {
  try {
    process.kill(-run.child.pid, signal);
  } catch {
    // the whole group has ended
  }
  run.child.kill(signal);
}

// `command args` run through /bin/sh, which first runs `prefix` and ends with `redirect`.
function throughShell(command, args, { prefix = '', redirect = '' }) {
  return ['/bin/sh', ['-c', `${prefix}exec "$0" "$@"${redirect}`, command, ...args]];
}

// The program and arguments that run `command args` with SIGINT ignored from the start, the way
// a script's background job (`cmd &`) gets it.
export function withSigintIgnored(command, args = []) {
  return throughShell(command, args, { prefix: 'trap "" INT; ' });
}

// A running terminal. `command` is the program to run (the binary unless wrapped, for example
// by `ip netns exec`). stdin: 'closed' runs it with standard input closed, 'null' with
// /dev/null, 'pipe' with a pipe the test writes to. `sigintIgnored` starts it with SIGINT
// ignored (see withSigintIgnored).
export function startTerminal(command, args = [], { cwd, stdin = 'null', env, sigintIgnored = false } = {}) {
  let cmd = command;
  let argv = args;
  if (stdin === 'closed' || sigintIgnored) {
    [cmd, argv] = throughShell(command, args, {
      prefix: sigintIgnored ? 'trap "" INT; ' : '',
      redirect: stdin === 'closed' ? ' <&-' : '',
    });
  }
  const child = spawn(cmd, argv, {
    detached: true,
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
  child.stderr.setEncoding('utf8').on('data', (d) => {
    run.stderr += d;
  });
  child.on('exit', () => {
    run.exitAt = Date.now();
  });
  run.exited = new Promise((res) =>
    child.on('close', (code, signal) => {
      running.delete(run);
      run.code = code;
      run.signal = signal;
      res(run);
    }),
  );
  run.waitFor = (pattern, ms = 10000, stream = 'stdout') =>
    waitUntil(() => pattern.test(run[stream]), ms, `${pattern} on ${stream}; have:\n${run.stdout}\n${run.stderr}`);
  // Sends `signal` and waits up to `ms` for the process to end; resolves to the milliseconds
  // from the signal to its end, or Infinity when it is still running then (it is left running).
  run.stopWithin = async (signal, ms) => {
    const sentAt = Date.now();
    child.kill(signal);
    const ended = await Promise.race([run.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]);
    return ended ? run.exitAt - sentAt : Infinity;
  };
  return run;
}

export const bindNoticeEnd = /####  当前绑定账号：.*  机器码：.*\n/;
// Logged when the service loop starts its first connection to the broker.
export const serviceLoopStarted = /\[MQTT\] 客户端\[/;
export const logStamp = String.raw`\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;
// The terminal's final line after a stop signal. The loops log their own stop lines before it;
// nothing comes after it.
export const finalLine = '[MQTT] 终端已停止运行。';
export const stoppedAtEnd = new RegExp(String.raw`(?:^|\n)${logStamp}\[MQTT\] 终端已停止运行。\n$`);
// Logged once the start-up reconciliation has taken the service's task list.
export const startupReconciled = /\[定时任务\] 启动对账完成：服务端 \d+ 条，新增 \d+，移除 \d+\n/;
