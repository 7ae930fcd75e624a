// tools/cloudsim itself: its command line, the folders it leaves behind, and whom its control
// port (with the web page, and no login) answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startCloudsim } from './lib/cloudsim.mjs';
import { waitUntil } from './lib/terminal.mjs';

const script = resolve(dirname(fileURLToPath(import.meta.url)), '../../tools/cloudsim/cloudsim.mjs');
const options = ['--host', '--port', '--broker-port', '--control-port', '--control-socket', '--settings', '--certs', '--base', '--help'];

test('--help prints every option and exits 0; an unknown option exits 2 with the same text', () => {
  const help = spawnSync(process.execPath, [script, '--help'], { encoding: 'utf8', timeout: 20000 });
  assert.equal(help.status, 0, help.stderr);
  for (const o of options) assert.match(help.stdout, new RegExp(`^  ${o} `, 'm'), o);
  const wrong = spawnSync(process.execPath, [script, '--colour'], { encoding: 'utf8', timeout: 20000 });
  assert.equal(wrong.status, 2);
  assert.match(wrong.stderr, /^Unknown option '--colour'/);
  assert.ok(wrong.stderr.includes(help.stdout), 'the usage follows the error');
});

// Each round starts cloudsim on a certificate folder that does not exist yet and stops it at
// another moment of its start (while it makes the certificates, or once it is ready): whatever
// the moment, no working folder is left beside the certificate folder.
test('a stop at any moment of the start leaves no temporary folder', async () => {
  const parent = mkdtempSync(join(tmpdir(), 'wol-certs-'));
  try {
    for (const [round, when] of ['making', 'ready', 'making', 'ready'].entries()) {
      const certs = join(parent, `certs-${round}`);
      const child = spawn(process.execPath, [script, '--certs', certs], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
      child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
      const closed = new Promise((r) => child.on('close', (code, signal) => r({ code, signal })));
      const working = () => readdirSync(parent).filter((n) => n.startsWith(`certs-${round}.tmp-`));
      if (when === 'making') await waitUntil(() => working().length > 0 || out.includes('\n'), 20000, 'the certificates to be made');
      else await waitUntil(() => out.includes('\n'), 20000, `cloudsim to be ready; stderr:\n${err}`);
      child.kill('SIGTERM');
      assert.deepEqual(await closed, { code: 0, signal: null }, err);
      assert.deepEqual(working(), [], `round ${round} (${when})`);
      assert.ok(existsSync(join(certs, 'ca.pem')), 'the certificates stay for the next start');
    }
  } finally {
    rmSync(parent, { recursive: true, force: true });
  }
});

function get(port, path, headers) {
  return new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port, path, method: path === '/api/wake' ? 'POST' : 'GET', headers }, (answer) => {
      answer.resume();
      answer.on('end', () => res(answer.statusCode));
    });
    req.on('error', rej);
    req.end(path === '/api/wake' ? '{}' : undefined);
  });
}

test('the control port answers its own page only', async () => {
  const sim = await startCloudsim();
  try {
    const port = Number(new URL(sim.url).port);
    const cases = [
      { path: '/', headers: {}, status: 200 },
      { path: '/requests', headers: { host: `localhost:${port}` }, status: 200 },
      { path: '/api/state', headers: { origin: `http://127.0.0.1:${port}` }, status: 200 },
      // Another site's page in the same browser, and a name of another site pointed at 127.0.0.1.
      { path: '/api/wake', headers: { origin: 'http://example.com' }, status: 403 },
      { path: '/requests', headers: { origin: 'http://example.com' }, status: 403 },
      { path: '/api/state', headers: { origin: `http://localhost:${port}` }, status: 403 },
      { path: '/', headers: { host: `example.com:${port}` }, status: 403 },
      { path: '/requests', headers: { host: 'example.com' }, status: 403 },
    ];
    for (const c of cases) assert.equal(await get(port, c.path, c.headers), c.status, JSON.stringify(c));
  } finally {
    await sim.stop();
  }
});
