// Debian's mosquitto as a second broker for the interoperability scenario: a throw-away instance
// on 127.0.0.1 with a configuration of its own in a temporary folder (no persistence, everything
// logged to its standard error, which is kept), bridged to cloudsim's broker over plain TCP so
// cloudsim's commands reach the terminal and the terminal's messages reach cloudsim's records.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitUntil } from './terminal.mjs';

export const mosquittoBin = '/usr/sbin/mosquitto';
// The bridge's client id on cloudsim's broker.
export const bridgeClientId = 'wol-e2e-mosquitto-bridge';

function configText(port, bridgePort) {
  return [
    `listener ${port} 127.0.0.1`,
    'allow_anonymous true',
    'persistence false',
    'log_dest stderr',
    'log_type all',
    'connection_messages true',
    'log_timestamp false',
    // Everything in both directions; a message that came over the bridge is not sent back over it.
    'connection cloudsim',
    `address 127.0.0.1:${bridgePort}`,
    'topic # both 1',
    'bridge_protocol_version mqttv311',
    'try_private false',
    'cleansession true',
    'notifications false',
    `remote_clientid ${bridgeClientId}`,
    'start_type automatic',
    'restart_timeout 1',
    '',
  ].join('\n');
}

// Instances a test did not stop (it failed midway) are killed and their folders removed when the
// test file's process ends.
const live = new Map();
process.on('exit', () => {
  for (const [child, dir] of live) {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});

// Starts mosquitto bridged to cloudsim's plain TCP listener on `bridgePort` and resolves once it
// listens. The listening port is one of our own choosing below the kernel's range for outgoing
// connections; a taken one is swapped for another.
export async function startMosquitto({ bridgePort }) {
  if (!existsSync(mosquittoBin)) {
    throw new Error(`${mosquittoBin} is missing: scripts/install-deps.sh installs Debian's mosquitto package`);
  }
  for (let tries = 1; ; tries++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const started = await startOn(port, bridgePort);
    if (started.ok) return started.broker;
    if (!/Address already in use/.test(started.log) || tries >= 20) {
      throw new Error(`mosquitto did not start:\n${started.log}`);
    }
  }
}

async function startOn(port, bridgePort) {
  const dir = mkdtempSync(join(tmpdir(), 'wol-mosquitto-'));
  const configFile = join(dir, 'mosquitto.conf');
  writeFileSync(configFile, configText(port, bridgePort));
  const child = spawn(mosquittoBin, ['-c', configFile], { stdio: ['ignore', 'ignore', 'pipe'] });
  live.set(child, dir);
  let log = '';
  child.stderr.setEncoding('utf8').on('data', (d) => {
    log += d;
  });
  let ended = false;
  const exited = new Promise((r) =>
    child.once('close', () => {
      ended = true;
      r();
    }),
  );
  const remove = () => {
    live.delete(child);
    rmSync(dir, { recursive: true, force: true });
  };
  await waitUntil(
    () => ended || (log.includes(`Opening ipv4 listen socket on port ${port}.`) && log.includes('running')),
    10000,
    `mosquitto to listen on ${port}; have:\n${log}`,
  );
  if (ended) {
    remove();
    return { ok: false, log };
  }
  return {
    ok: true,
    broker: {
      port,
      pid: child.pid,
      log: () => log,
      // Ends it (also when it has ended already) and removes its folder.
      stop: async () => {
        if (!ended) child.kill('SIGTERM');
        await exited;
        remove();
      },
    },
  };
}
