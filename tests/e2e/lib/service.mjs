// The terminal run the way systemd runs its unit (packaging/wol-terminal.service.in), without
// systemd: the unit's own start steps, working directory and restart rule, read from the unit.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { killGroup, startTerminal } from './terminal.mjs';

const unitTemplate = resolve(dirname(fileURLToPath(import.meta.url)), '../../../packaging/wol-terminal.service.in');

// A command line of the unit: words split at blanks, single quotes keeping a word whole, and a
// leading "-" (a failure is ignored) taken off.
function commandLine(text) {
  const ignoreFailure = text.startsWith('-');
  const words = [...(ignoreFailure ? text.slice(1) : text).matchAll(/'([^']*)'|(\S+)/g)].map((m) => m[1] ?? m[2]);
  return { program: words[0], args: words.slice(1), ignoreFailure };
}

// The unit's settings, the install folder being `dir`.
export function readUnit(dir) {
  const text = readFileSync(unitTemplate, 'utf8').replaceAll('@WOL_INSTALL_DIR@', dir);
  const all = (key) => [...text.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].map((m) => m[1]);
  const one = (key) => all(key)[0];
  return {
    startPre: all('ExecStartPre').map(commandLine),
    start: commandLine(one('ExecStart')),
    workingDirectory: one('WorkingDirectory'),
    restart: one('Restart'),
    restartSeconds: Number(one('RestartSec').replace(/s$/, '')),
    startLimit: Number(one('StartLimitBurst')),
  };
}

// systemd's "on-failure": a non-zero status, or a signal other than the clean ones.
const cleanSignals = new Set(['SIGHUP', 'SIGINT', 'SIGTERM', 'SIGPIPE']);
const failed = (code, signal) => (signal ? !cleanSignals.has(signal) : code !== 0);

// Starts the service in `dir` with `env` and keeps it running as systemd would: before each start
// the ExecStartPre steps (each to its end), then ExecStart as the main process in a process group
// of its own (the unit's control group); when the main process ends, the rest of its group gets
// SIGTERM (KillMode=control-group), and after a failure the service starts again after RestartSec,
// at most StartLimitBurst starts. `log` holds every step's output in order, `runs` the main
// processes, `starts` their start times; stop() ends it.
export function startService(dir, env) {
  const unit = readUnit(dir);
  const invocationEnv = { ...env, INVOCATION_ID: randomBytes(16).toString('hex') };
  const service = { unit, runs: [], starts: [], stepResults: [], stopped: false, log: '' };
  let timer;
  const startOnce = () => {
    if (service.stopped) return;
    for (const step of unit.startPre) {
      const r = spawnSync(step.program, step.args, {
        cwd: unit.workingDirectory,
        env: { ...process.env, TZ: 'UTC', ...invocationEnv },
        encoding: 'utf8',
        timeout: 30000,
      });
      service.log += r.stdout + r.stderr;
      service.stepResults.push({ status: r.status, signal: r.signal });
      if (r.status !== 0 && !step.ignoreFailure) {
        throw new Error(`ExecStartPre ${step.program} failed: status ${r.status} ${r.stderr}`);
      }
    }
    const run = startTerminal(unit.start.program, unit.start.args, { cwd: unit.workingDirectory, env: invocationEnv });
    service.runs.push(run);
    service.starts.push(Date.now());
    run.child.on('exit', (code, signal) => {
      killGroup(run, 'SIGTERM');
      if (
        !service.stopped &&
        unit.restart === 'on-failure' &&
        failed(code, signal) &&
        service.runs.length < unit.startLimit
      ) {
        timer = setTimeout(startOnce, unit.restartSeconds * 1000);
      }
    });
  };
  startOnce();
  // All output of the service, every start's after the steps that came before it.
  service.output = () => service.log + service.runs.map((r) => r.stdout + r.stderr).join('');
  service.current = () => service.runs.at(-1);
  service.stop = async () => {
    service.stopped = true;
    clearTimeout(timer);
    for (const run of service.runs) killGroup(run);
    await Promise.all(service.runs.map((r) => r.exited));
  };
  return service;
}
