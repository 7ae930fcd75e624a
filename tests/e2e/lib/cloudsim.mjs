// Starts tools/cloudsim for a test and talks to its control interface.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const script = resolve(here, '../../../tools/cloudsim/cloudsim.mjs');

// Simulators still running when the test file's process ends (a test that failed before stopping
// its own) are killed, and every simulator's folder is removed.
const live = new Map();
process.on('exit', () => {
  for (const [child, dir] of live) {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});

// `netns`: run inside that network namespace; the control interface is then a Unix socket.
// `brokerTcpPort`: the broker also takes plain MQTT on TCP at 127.0.0.1 on that port (0: any).
export async function startCloudsim({ settings = {}, port = 0, host = '127.0.0.1', netns, brokerTcpPort } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'wol-sim-'));
  const settingsFile = join(dir, 'settings.json');
  writeFileSync(settingsFile, JSON.stringify(settings));
  const simArgs = [script, '--port', String(port), '--host', host, '--settings', settingsFile];
  if (netns) simArgs.push('--control-socket', join(dir, 'control.sock'));
  if (brokerTcpPort !== undefined) simArgs.push('--broker-tcp-port', String(brokerTcpPort));
  const [cmd, args] = netns
    ? ['ip', ['netns', 'exec', netns, process.execPath, ...simArgs]]
    : [process.execPath, simArgs];
  // The terminals run in UTC too, so both sides read next_run texts alike.
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, TZ: 'UTC' } });
  live.set(child, dir);
  const exited = new Promise((r) => child.once('exit', r));
  const remove = () => {
    live.delete(child);
    rmSync(dir, { recursive: true, force: true });
  };
  const ready = await new Promise((res, rej) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) res(JSON.parse(out.slice(0, nl)));
    });
    child.on('exit', (code) => rej(new Error(`cloudsim exited with ${code}`)));
  }).catch((e) => {
    remove();
    throw e;
  });
  const call = (method, path, body) =>
    new Promise((resolve, reject) => {
      const target =
        typeof ready.control === 'string' ? { socketPath: ready.control } : { host: '127.0.0.1', port: ready.control };
      const req = http.request({ ...target, method, path }, (res) => {
        let text = '';
        res
          .setEncoding('utf8')
          .on('data', (d) => {
            text += d;
          })
          .on('end', () => resolve(text ? JSON.parse(text) : {}));
      });
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  return {
    port: ready.api,
    brokerPort: ready.broker,
    brokerTcpPort: ready.brokerTcp,
    ca: ready.ca,
    // The process started (with `netns`, the `ip netns exec` that became the simulator).
    pid: child.pid,
    // The web page, at / of the control port (none with `netns`).
    url: typeof ready.control === 'string' ? undefined : `http://127.0.0.1:${ready.control}/`,
    call,
    base: (scheme = 'http', h = host) => `${scheme}://${h}:${ready.api}/index.php/v2/`,
    requests: () => call('GET', '/requests'),
    fault: (f) => call('POST', '/faults', f),
    clearFaults: () => call('DELETE', '/faults'),
    settings: (s) => call('POST', '/settings', s),
    devices: () => call('GET', '/devices'),
    mqtt: () => call('GET', '/mqtt'),
    retained: () => call('GET', '/retained'),
    command: (c) => call('POST', '/command', c),
    consoleUp: (m) => call('POST', '/console/up', m),
    consoleDown: (sid) => call('GET', `/console/down?sid=${encodeURIComponent(sid)}`),
    tasks: () => call('GET', '/tasks'),
    setTasks: (tasks) => call('POST', '/tasks', { tasks }),
    reports: () => call('GET', '/reports'),
    // Registers a release package: { name, path } | { name, base64 } | { name, generate: { size,
    // head } }; resolves to { http, https, sha256, size }.
    addPackage: (p) => call('POST', '/packages', p),
    // A fault for the downloads of package `name` (see servePackage in cloudsim).
    packageFault: (name, f) => call('POST', '/faults', { endpoint: `pkg/${name}`, ...f }),
    // The downloads of package `name` so far, each with the bytes sent.
    downloads: async (name) => (await call('GET', '/requests')).filter((r) => r.endpoint === `pkg/${name}`),
    // The update progress reports, each { at, state, reason, from_ver, to_ver, app_ver, ... }.
    progress: async () =>
      (await call('GET', '/reports'))
        .filter((r) => r.endpoint === 'update_progress')
        .map((r) => ({ at: r.at, ...r.body })),
    stopBroker: () => call('POST', '/broker/stop'),
    startBroker: () => call('POST', '/broker/start'),
    // Ends the simulator (also when it has ended already) and removes its folder.
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      remove();
    },
  };
}
