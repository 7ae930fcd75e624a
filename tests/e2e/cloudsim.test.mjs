// tools/cloudsim itself: its command line, the folders it leaves behind, and whom its control
// port (with the web page, and no login) answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createCipheriv, createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startCloudsim } from './lib/cloudsim.mjs';
import { waitUntil } from './lib/terminal.mjs';

const script = resolve(dirname(fileURLToPath(import.meta.url)), '../../tools/cloudsim/cloudsim.mjs');
const options = [
  '--host',
  '--port',
  '--broker-port',
  '--control-port',
  '--control-socket',
  '--settings',
  '--certs',
  '--base',
  '--help',
];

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
      child.stdout.setEncoding('utf8').on('data', (d) => {
        out += d;
      });
      child.stderr.setEncoding('utf8').on('data', (d) => {
        err += d;
      });
      const closed = new Promise((r) => child.on('close', (code, signal) => r({ code, signal })));
      const working = () => readdirSync(parent).filter((n) => n.startsWith(`certs-${round}.tmp-`));
      if (when === 'making')
        await waitUntil(() => working().length > 0 || out.includes('\n'), 20000, 'the certificates to be made');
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
    const req = http.request(
      { host: '127.0.0.1', port, path, method: path === '/api/wake' ? 'POST' : 'GET', headers },
      (answer) => {
        answer.resume();
        answer.on('end', () => res(answer.statusCode));
      },
    );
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

// A request with `body` sent as it stands; resolves to { status, text }.
function send(port, method, path, body, headers = {}) {
  return new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, headers }, (answer) => {
      let text = '';
      answer
        .setEncoding('utf8')
        .on('data', (d) => {
          text += d;
        })
        .on('end', () => res({ status: answer.statusCode, text }));
    });
    req.on('error', rej);
    req.end(body);
  });
}

test('a request it cannot read is answered 400 and the simulator goes on', async () => {
  const sim = await startCloudsim();
  try {
    const control = Number(new URL(sim.url).port);
    const cases = [
      { port: control, method: 'POST', path: '/command', body: '{bad', error: /not JSON/ },
      { port: control, method: 'POST', path: '/settings', body: '[1,', error: /not JSON/ },
      { port: control, method: 'POST', path: '/console/up', body: '{"sid":', error: /not JSON/ },
      { port: control, method: 'POST', path: '/packages', body: '{bad', error: /not JSON/ },
      { port: control, method: 'POST', path: '/tasks', body: 'null', error: /not a JSON object/ },
      { port: control, method: 'POST', path: '/faults', body: '"hang"', error: /not a JSON object/ },
      { port: control, method: 'POST', path: '/command', body: '[]', error: /not a JSON object/ },
      { port: sim.port, method: 'GET', path: '/pkg/%E0%A4%A', body: undefined, error: /URI/ },
    ];
    for (const c of cases) {
      const answer = await send(c.port, c.method, c.path, c.body);
      assert.equal(answer.status, 400, JSON.stringify(c));
      assert.match(JSON.parse(answer.text).error, c.error, JSON.stringify(c));
      assert.deepEqual(await sim.devices(), {}, `still answering after ${JSON.stringify(c)}`);
    }
    // The API keeps its own refusal for a body that is no JSON object.
    const api = await send(sim.port, 'POST', '/index.php/v2/Api/checkuser', 'null');
    assert.deepEqual(
      { status: api.status, answer: JSON.parse(api.text) },
      { status: 200, answer: { code: 400, msg: '请求体不是 JSON 对象' } },
    );
  } finally {
    await sim.stop();
  }
});

// 40 MiB through each log: the broker's messages (as a console flood leaves them) and the API's
// request bodies. A log without a bound held it all, and GET /mqtt failed past 512 MiB.
test('the logs keep the newest entries within 32 MiB of text', async () => {
  const sim = await startCloudsim();
  const bound = 32 * 1024 * 1024;
  const chunk = 'x'.repeat(1024 * 1024);
  try {
    const logs = [
      {
        name: 'mqtt',
        fill: (i) => sim.consoleUp({ sid: 'flood', raw: `${i} ${chunk}` }),
        read: async () => (await sim.mqtt()).filter((m) => m.topic?.endsWith('/Ssh/flood/Up')).map((m) => m.payload),
      },
      {
        name: 'requests',
        fill: (i) => send(sim.port, 'POST', '/index.php/v2/Api/checkuser', `${i} ${chunk}`),
        read: async () => (await sim.requests()).map((r) => r.raw),
      },
    ];
    for (const log of logs) {
      for (let i = 0; i < 40; i++) await log.fill(i);
      const kept = await log.read();
      const text = kept.reduce((n, t) => n + t.length, 0);
      assert.ok(text <= bound, `${log.name}: ${text} characters kept`);
      assert.ok(kept.length >= 20, `${log.name}: ${kept.length} entries kept`);
      assert.ok(kept.at(-1).startsWith('39 '), `${log.name}: the newest entry is kept`);
      assert.ok(
        kept.every((t, i) => i === 0 || Number(t.split(' ')[0]) === Number(kept[i - 1].split(' ')[0]) + 1),
        `${log.name}: the newest in order`,
      );
    }
  } finally {
    await sim.stop();
  }
});

// The page acts without a login: another site may not show it in a frame and have its buttons
// clicked through a decoy.
test('the page and its files may not be framed by another site', async () => {
  const sim = await startCloudsim();
  try {
    const port = Number(new URL(sim.url).port);
    for (const path of ['/', '/app.js', '/app.css']) {
      const answer = await new Promise((res, rej) =>
        http
          .get({ host: '127.0.0.1', port, path }, (a) => {
            a.resume();
            a.on('end', () => res(a));
          })
          .on('error', rej),
      );
      assert.equal(answer.statusCode, 200, path);
      assert.equal(answer.headers['x-frame-options'], 'DENY', path);
      assert.equal(answer.headers['content-security-policy'], "frame-ancestors 'none'", path);
    }
  } finally {
    await sim.stop();
  }
});

test('a generated package is bounded, refused with 400 past the bound, and its hashing leaves the service answering', async () => {
  const sim = await startCloudsim();
  try {
    const control = Number(new URL(sim.url).port);
    const bound = 1024 * 1024 * 1024;
    const refused = [
      { size: 1e15 },
      { size: bound + 1 },
      { size: -1 },
      { size: 1.5 },
      { size: '4096' },
      { size: 4096, head: 'not hex' },
      { size: 4096, head: 'abc' },
    ];
    for (const generate of refused) {
      const answer = await send(control, 'POST', '/packages', JSON.stringify({ name: 'huge', generate }));
      assert.equal(answer.status, 400, JSON.stringify(generate));
      assert.match(JSON.parse(answer.text).error, /^generate\.(size|head) must be/, JSON.stringify(generate));
    }
    // The largest one takes seconds to hash; meanwhile the service answers, and a stop ends it.
    let added = false;
    const adding = sim.addPackage({ name: 'largest', generate: { size: bound, head: '7f454c46' } }).then((p) => {
      added = true;
      return p;
    });
    const devices = await sim.devices();
    assert.deepEqual([devices, added], [{}, false], 'answered while the package is being hashed');
    const pkg = await adding;
    assert.equal(pkg.size, bound);
    const stopAfter = sim.addPackage({ name: 'again', generate: { size: bound } }).catch(() => 'cut off');
    await sim.devices();
    await sim.stop();
    assert.equal(await stopAfter, 'cut off', 'SIGTERM ends the simulator during the hashing');
  } finally {
    await sim.stop();
  }
});

// A signed API request as a terminal of `jiqima` on account demo makes it (with the development
// keys cloudsim checks).
function signedBody(jiqima, fields = {}) {
  const t = Math.floor(Date.now() / 1000);
  const nonce = randomBytes(6).toString('hex');
  const base = `${nonce}_demo_${jiqima}_${t}`;
  const key = Buffer.from('wolDevTokenKey16');
  const cipher = createCipheriv('aes-128-cbc', key, key);
  const token = Buffer.concat([cipher.update(base, 'utf8'), cipher.final()]).toString('hex');
  const sign = createHash('md5')
    .update(base + 'wolDevSignSalt-0123456789abc')
    .digest('hex');
  return JSON.stringify({
    app_user: 'demo',
    app_jiqima: jiqima,
    app_time: t,
    app_nonce: nonce,
    app_ver: 2.1,
    token,
    app_sign: sign,
    user: 'demo',
    ...fields,
  });
}

test("a task command for a named device changes that device's list, not the last registered one's", async () => {
  const sim = await startCloudsim();
  try {
    const api = (endpoint, jiqima) => send(sim.port, 'POST', `/index.php/v2/Api/${endpoint}`, signedBody(jiqima));
    for (const jiqima of ['device-a', 'device-b']) {
      const answer = JSON.parse((await api('add_device', jiqima)).text);
      assert.equal(answer.code, 200, JSON.stringify(answer));
    }
    const listOf = async (jiqima) => JSON.parse((await api('pull_tasks', jiqima)).text).data.map((t) => t.id);
    await sim.command({ code: 100020, device: 'device-a', task: { id: 7, dueIn: 3600 } });
    await sim.command({ code: 100020, task: { id: 8, dueIn: 3600 } }); // the last registered one
    assert.deepEqual([await listOf('device-a'), await listOf('device-b')], [[7], [8]]);
    await sim.command({ code: 100021, device: 'device-a', taskId: 7 });
    assert.deepEqual([await listOf('device-a'), await listOf('device-b')], [[], [8]]);
  } finally {
    await sim.stop();
  }
});
