#!/usr/bin/env node
// Stand-in for the cloud service: the HTTP API (plain and TLS on one port), checked the way the
// real service checks it, and a control interface for tests and the demo.
//
//   node cloudsim.mjs [--host 127.0.0.1] [--port 0] [--broker-port 0] [--control-port 0]
//                     [--settings FILE] [--certs DIR] [--base /index.php/v2/]  (--help: the options)
//
// The control port also serves the web page a person drives the terminals with (at /).
// The MQTT broker (MQTT 3.1.1 over WebSocket at /mqtt, plain and TLS on one port) is announced
// in get_config_mqtt. Release packages registered with POST /packages are served at /pkg/NAME on
// the API port. Prints one JSON line when ready:
// {"api":PORT,"broker":PORT,"control":PORT,"ca":PATH,"base":...}.
//
// A request it cannot read (a body that is not a JSON object, a path that does not decode) is
// answered 400 and the simulator goes on. Its logs (GET /mqtt, /requests, /reports) keep the
// newest 20,000 entries within 32 MiB of message and body text, so a long run or a console flood
// cannot outgrow the memory or the longest answer.
import { createHash, randomBytes } from 'node:crypto';
import createBroker from 'aedes';
import { WebSocketServer, createWebSocketStream } from 'ws';
import { createReadStream, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { ensureTestCertificates } from './lib/certs.mjs';
import { checkEnvelope, hmacHex } from './lib/envelope.mjs';
import { createWebPage } from './lib/webpage.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const usage = `Usage: node cloudsim.mjs [options]
Local stand-in for the cloud service: the HTTP API, an MQTT broker over WebSocket and a control
interface with the web page at / (all on 127.0.0.1 unless --host says otherwise).

  --host HOST            address of the API and the broker (default 127.0.0.1)
  --port N               API port, plain HTTP and TLS on one port (default 0: any free port)
  --broker-port N        MQTT over WebSocket port, ws and wss at /mqtt (default 0)
  --broker-tcp-port N    also plain MQTT over TCP on 127.0.0.1:N (0: any free port), for a
                         bridge from another broker; announced as "brokerTcp"
  --control-port N       control interface and web page on 127.0.0.1 (default 0)
  --control-socket PATH  the control interface on this Unix socket instead of a port
  --settings FILE        JSON settings merged over the defaults (accounts, keys, release, ...)
  --certs DIR            folder of the test CA and server certificate, made on first use
                         (default tools/cloudsim/certs)
  --base PATH            API base path (default /index.php/v2/)
  --help                 print this text and exit

When ready it prints one JSON line: {"api":PORT,"broker":PORT,"control":PORT,"ca":PATH,"base":...}.
`;
// The signals end the process through exit, so the exit handlers (which remove temporary
// folders) run; installed first, as the start-up below can take a while.
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));

let parsed;
try {
  parsed = parseArgs({
    options: {
      help: { type: 'boolean', default: false },
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '0' },
      'broker-port': { type: 'string', default: '0' },
      'broker-tcp-port': { type: 'string' },
      'control-port': { type: 'string', default: '0' },
      // A Unix socket reaches the control interface from outside the simulator's network namespace.
      'control-socket': { type: 'string' },
      settings: { type: 'string' },
      certs: { type: 'string', default: join(here, 'certs') },
      base: { type: 'string', default: '/index.php/v2/' },
    },
  });
} catch (err) {
  process.stderr.write(`${err.message}\n\n${usage}`);
  process.exit(2);
}
const opts = parsed.values;
if (opts.help) {
  process.stdout.write(usage);
  process.exit(0);
}

const defaults = {
  // Must match the terminal's build settings WOL_REQUEST_TOKEN_KEY and WOL_REQUEST_SIGN_SALT.
  tokenKey: 'wolDevTokenKey16',
  signSalt: 'wolDevSignSalt-0123456789abc',
  timeWindowSeconds: 300,
  clockOffsetSeconds: 0,
  // The releases whose app_ver the service accepts: the terminal's and the test build's newer one.
  appVersions: [2.1, 9.9],
  accounts: ['demo'],
  requireBindCode: false,
  bindCodes: ['246810'],
  mqtt: {
    // "auto": the port this simulator's broker listens on.
    mqtt_host: '127.0.0.1', mqtt_wsport: 'auto', mqtt_wssport: 'auto', mqtt_Topic: 'wol/',
    mqtt_sign: 'demo-sign-key', mqtt_username: '', mqtt_password: '',
  },
  release: { zhongduanver: 2.1, zhongduandown: '', zhongduansha256: '', packages: [] },
  // How long an action of the web page waits for the terminal's reply.
  replySeconds: 20,
};

const state = {
  settings: { ...defaults, ...(opts.settings ? JSON.parse(readFileSync(opts.settings, 'utf8')) : {}) },
  devices: new Map(), // jiqima -> { user, secret, payload }
  tasks: new Map(), // jiqima -> Map(id -> the server's task record)
  reports: [], // task acknowledgements, wake records, task results and update progress, as received
  requests: [],
  faults: [],
  packages: new Map(), // name -> { source, size, sha256 }
  seenNonces: new Set(),
};

// ---- Logs and bad requests ----------------------------------------------------------------------

const LOG_MAX_ENTRIES = 20000;
const LOG_MAX_TEXT = 32 * 1024 * 1024; // characters of payloads and request bodies
const logText = new WeakMap(); // log -> characters its entries hold

// Appends to a log that readers get whole: past either bound the oldest entries go, a tenth of the
// bound at once, so a flood does not move the whole log for every entry. The newest always stays.
function appendToLog(log, entry, textOf = () => 0) {
  log.push(entry);
  let text = (logText.get(log) ?? 0) + textOf(entry);
  if (log.length > LOG_MAX_ENTRIES || text > LOG_MAX_TEXT) {
    let drop = 0;
    while (drop < log.length - 1 && (log.length - drop > LOG_MAX_ENTRIES * 0.9 || text > LOG_MAX_TEXT * 0.9)) {
      text -= textOf(log[drop++]);
    }
    log.splice(0, drop);
  }
  logText.set(log, text);
}
const requestText = (r) => r.raw?.length ?? 0;
const mqttText = (m) => m.payload?.length ?? 0;

// A request the simulator cannot read: answered 400 with the reason.
class BadRequest extends Error {}

function parseBodyObject(raw) {
  if (!raw) return {};
  let body;
  try {
    body = JSON.parse(raw);
  } catch (err) {
    throw new BadRequest(`the request body is not JSON: ${err.message}`);
  }
  if (!isObject(body)) throw new BadRequest('the request body is not a JSON object');
  return body;
}
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A server's request handler whose failures answer the request (400 for a request it cannot read,
// 500 with a log line for a fault of its own) instead of ending the simulator.
function answering(handler) {
  return (req, res) => handler(req, res).catch((err) => {
    const status = err instanceof BadRequest || err instanceof URIError ? 400 : 500;
    if (status === 500) process.stderr.write(`cloudsim: ${req.method} ${req.url}: ${err.stack ?? err}\n`);
    if (res.headersSent) return res.destroy();
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: err.message }));
  });
}

const nowSeconds = () => Math.floor(Date.now() / 1000) + state.settings.clockOffsetSeconds;
const ok = (data, msg = 'ok') => ({ code: 200, msg, ...(data === undefined ? {} : { data }) });
const refuse = (code, msg, data) => ({ code, msg, ...(data === undefined ? {} : { data }) });

// ---- Endpoints ----------------------------------------------------------------------------------

const endpoints = {
  get_config_mqtt: () => ok({ ...state.settings.release, mqtt: announcedBroker() }),

  checkuser: (body) => (state.settings.accounts.includes(body.user)
    ? ok()
    : refuse(400, 'fail', { field_error: `账号 ${body.user ?? ''} 不存在` })),

  add_device: (body) => {
    if (!state.settings.accounts.includes(body.app_user) || body.user !== body.app_user) {
      return refuse(400, '账号未绑定或不一致');
    }
    let device = state.devices.get(body.app_jiqima);
    if (!device || device.user !== body.app_user) {
      if (state.settings.requireBindCode) {
        if (typeof body.app_bindcode !== 'string' || body.app_bindcode === '') {
          return refuse(-101, '注册新终端需要绑定码');
        }
        if (!state.settings.bindCodes.includes(body.app_bindcode)) {
          return refuse(-101, '绑定码错误或已过期');
        }
      }
      device = { user: body.app_user, secret: device?.secret ?? randomBytes(16).toString('hex') };
      state.devices.set(body.app_jiqima, device);
    }
    device.payload = body;
    device.payloadAt = Date.now();
    return ok({ secret: device.secret, msg: '终端注册成功' });
  },

  update_device: (body) => {
    const device = state.devices.get(body.app_jiqima);
    if (!device || device.user !== body.app_user) return ok({ code: -1, msg: '终端未绑定' });
    device.payload = body;
    device.payloadAt = Date.now();
    return ok({ secret: device.secret });
  },

  wake_result: (body) => record('wake_result', body),
  task_ack: (body) => {
    const task = tasksOf(body.app_jiqima).get(body.task_id);
    if (task && task.ack_token === body.ack_token) task.acked = true;
    return record('task_ack', body);
  },
  task_ack_delete: (body) => record('task_ack_delete', body),
  task_done: (body) => record('task_done', body),
  pull_tasks: (body) => ok([...tasksOf(body.app_jiqima).values()].map(({ acked, ...t }) => ({ ...t, server_ts: nowSeconds() }))),
  // The progress report names its sender in the body too, and its envelope carries the version
  // that sent it: both are kept.
  update_progress: (body) => record('update_progress', body, ['app_user', 'app_jiqima', 'app_ver']),
};

// Keeps the body without the envelope (`app_*` keys and the token) except the keys in `alsoKeep`.
function record(endpoint, body, alsoKeep = []) {
  const keep = Object.fromEntries(Object.entries(body).filter(([k]) => alsoKeep.includes(k) || (!k.startsWith('app_') && k !== 'token')));
  appendToLog(state.reports, { at: Date.now(), endpoint, jiqima: body.app_jiqima, body: keep });
  return ok();
}

// ---- Tasks as the service keeps them ------------------------------------------------------------

function tasksOf(jiqima) {
  if (!state.tasks.has(jiqima)) state.tasks.set(jiqima, new Map());
  return state.tasks.get(jiqima);
}

const pad = (n) => String(n).padStart(2, '0');
// Wall-clock text of the service's clock in the local zone, as the service writes next_run.
function serverWallClock(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A task record from a test's description: `dueIn` seconds from the service's now fills
// next_run (and next_run_ts with `withTs`); anything given explicitly wins.
function serverTask(spec) {
  const { dueIn, withTs, ...fields } = spec;
  const task = {
    id: 0, mac: '', showname: '', type: 'once', run_time: '', week_days: '', exec_time: '', next_run: '',
    ack_token: randomBytes(8).toString('hex'), status: 1,
  };
  if (dueIn !== undefined) {
    const at = nowSeconds() + dueIn;
    task.next_run = serverWallClock(at);
    task.exec_time = task.next_run;
    if (withTs) task.next_run_ts = at;
  }
  return { ...task, ...fields };
}

const lastDevice = () => [...state.devices.keys()].at(-1);

// ---- Faults scripted by tests -------------------------------------------------------------------

// A fault without an endpoint is for the next API call; a package download ("pkg/NAME") takes
// only the faults that name it.
function takeFault(endpoint) {
  const i = state.faults.findIndex((f) => (f.endpoint ? f.endpoint === endpoint : !endpoint.startsWith('pkg/')));
  if (i < 0) return null;
  const fault = state.faults[i];
  if (--fault.times <= 0) state.faults.splice(i, 1);
  return fault;
}

// Answers with the fault instead of the endpoint; returns false when the fault only shapes the
// envelope answer (code/msg/data), which then replaces the endpoint's result.
function answerFault(fault, res) {
  if (fault.hangMs) {
    setTimeout(() => res.destroy(), fault.hangMs);
    return true;
  }
  if (fault.hangBodyMs) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('{"code":');
    setTimeout(() => res.destroy(), fault.hangBodyMs);
    return true;
  }
  if (fault.redirect) {
    res.writeHead(fault.redirect.status ?? 302, { Location: fault.redirect.location });
    res.end();
    return true;
  }
  if (fault.status !== undefined || fault.html !== undefined || fault.raw !== undefined || fault.json !== undefined) {
    const text = fault.html ?? fault.raw ?? JSON.stringify(fault.json ?? { code: 200, msg: 'ok' });
    res.writeHead(fault.status ?? 200, { 'Content-Type': fault.html !== undefined ? 'text/html' : 'application/json' });
    res.end(text);
    return true;
  }
  return false;
}

// ---- API server ---------------------------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function handleApi(req, res, scheme) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname.startsWith('/pkg/')) return servePackage(req, res, scheme, decodeURIComponent(url.pathname.slice(5)));
  const raw = await readBody(req);
  const record = { at: Date.now(), scheme, method: req.method, path: url.pathname, headers: req.headers, raw };
  appendToLog(state.requests, record, requestText);
  const send = (status, obj) => {
    record.answer = obj;
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  if (!url.pathname.startsWith(opts.base + 'Api/')) return send(404, refuse(404, 'not found'));
  const endpoint = url.pathname.slice(opts.base.length + 4);
  record.endpoint = endpoint;
  const fault = takeFault(endpoint);
  if (fault && answerFault(fault, res)) return;

  if (endpoint === 'get_config_appver') {
    return send(200, fault ? shaped(fault) : ok({ zhongduanver: state.settings.release.zhongduanver }));
  }
  if (req.method !== 'POST' || !endpoints[endpoint]) return send(404, refuse(404, `unknown endpoint ${endpoint}`));
  let body;
  try {
    body = JSON.parse(raw);
  } catch {
    return send(200, refuse(400, '请求体不是 JSON'));
  }
  if (!isObject(body)) return send(200, refuse(400, '请求体不是 JSON 对象'));
  record.body = body;
  const refusal = checkEnvelope(body, {
    tokenKey: state.settings.tokenKey,
    signSalt: state.settings.signSalt,
    nowSeconds: nowSeconds(),
    windowSeconds: state.settings.timeWindowSeconds,
    secretFor: (jiqima) => state.devices.get(jiqima)?.secret,
    seenNonces: state.seenNonces,
    versions: state.settings.appVersions,
  });
  record.verdict = refusal ?? 'ok';
  if (refusal) return send(200, refuse(401, `签名校验失败：${refusal}`));
  send(200, fault ? shaped(fault) : endpoints[endpoint](body));
  if (!fault) page.changed();
}

function shaped(fault) {
  return { code: fault.code ?? 200, msg: fault.msg ?? '', ...(fault.data !== undefined ? { data: fault.data } : {}) };
}

// ---- Release packages ---------------------------------------------------------------------------

// A package is a file (read from disk at each download), bytes, or generated: `size` bytes of a
// fixed pattern, each 64 KiB chunk numbered in its first four bytes, the whole beginning with
// `head`. Every kind is produced chunk by chunk, so hundreds of megabytes are never held.
const CHUNK = 64 * 1024;
const PATTERN = Buffer.concat(Array.from({ length: CHUNK / 32 }, (_, i) => createHash('sha256').update(`wol-package-${i}`).digest()));

function packageSource(body) {
  if (body.path !== undefined) return { path: body.path };
  if (body.base64 !== undefined) return { bytes: Buffer.from(body.base64, 'base64') };
  if (body.generate) return { generate: { size: body.generate.size, head: Buffer.from(body.generate.head ?? '', 'hex') } };
  throw new Error('a package needs path, base64 or generate');
}

function* generated({ size, head }) {
  for (let offset = 0, n = 0; offset < size; offset += CHUNK, n++) {
    const chunk = Buffer.from(PATTERN.subarray(0, Math.min(CHUNK, size - offset)));
    if (chunk.length >= 4) chunk.writeUInt32BE(n, 0);
    if (offset < head.length) head.copy(chunk, 0, offset, offset + chunk.length);
    yield chunk;
  }
}

function* bytesOf(buffer) {
  for (let offset = 0; offset < buffer.length; offset += CHUNK) yield buffer.subarray(offset, offset + CHUNK);
}

function chunksOf(source) {
  if (source.path) return createReadStream(source.path, { highWaterMark: CHUNK });
  if (source.bytes) return bytesOf(source.bytes);
  return generated(source.generate);
}

async function addPackage(body) {
  const source = packageSource(body);
  const hash = createHash('sha256');
  let size = 0;
  for await (const chunk of chunksOf(source)) {
    hash.update(chunk);
    size += chunk.length;
  }
  const pkg = { source, size, sha256: hash.digest('hex') };
  state.packages.set(body.name, pkg);
  const path = `/pkg/${encodeURIComponent(body.name)}`;
  const port = apiServer.address().port;
  return { http: `http://${opts.host}:${port}${path}`, https: `https://${opts.host}:${port}${path}`, sha256: pkg.sha256, size };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes the chunks, at most `limit` bytes, waiting `chunkDelayMs` between chunks, and counts
// them in `record.sent` as they go out; stops when the client goes away.
async function writeChunks(res, chunks, record, { limit = Infinity, chunkDelayMs = 0 } = {}) {
  const closed = new Promise((r) => res.once('close', r));
  for await (const chunk of chunks) {
    if (res.destroyed || record.sent >= limit) break;
    if (record.sent > 0 && chunkDelayMs) await pause(chunkDelayMs);
    const part = chunk.subarray(0, limit - record.sent);
    const flushed = new Promise((r) => res.write(part, r));
    record.sent += part.length;
    await Promise.race([flushed, closed]);
  }
}

// GET /pkg/NAME. Faults for "pkg/NAME" (POST /faults) change the answer: the API faults (status
// with raw, html or json body, redirect, hangMs, hangBodyMs), and for packages
//   truncateAt: N        the whole Content-Length, then the connection is destroyed after N bytes;
//   delayMs, chunkDelayMs  a pause after the headers, and between chunks;
//   generate: {size, head}  this generated body instead of the package, without Content-Length
//                          (chunked), so only counting tells its size: the oversized body.
// Each download is recorded in the requests (endpoint "pkg/NAME") with the bytes sent.
async function servePackage(req, res, scheme, name) {
  const endpoint = `pkg/${name}`;
  const record = { at: Date.now(), scheme, method: req.method, path: req.url, headers: req.headers, endpoint, sent: 0, done: false };
  appendToLog(state.requests, record, requestText);
  req.resume();
  const pkg = state.packages.get(name);
  const fault = req.method === 'GET' && pkg ? takeFault(endpoint) : null;
  record.fault = fault ?? undefined;
  try {
    if (!pkg || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end(`no package ${name}\n`);
    }
    if (fault && answerFault(fault, res)) return;
    const oversized = fault?.generate;
    const headers = { 'Content-Type': 'application/octet-stream' };
    if (!oversized) headers['Content-Length'] = pkg.size;
    res.writeHead(200, headers);
    res.flushHeaders();
    if (fault?.delayMs) await pause(fault.delayMs);
    const chunks = oversized
      ? generated({ size: oversized.size, head: Buffer.from(oversized.head ?? '', 'hex') })
      : chunksOf(pkg.source);
    await writeChunks(res, chunks, record, { limit: fault?.truncateAt, chunkDelayMs: fault?.chunkDelayMs });
    if (fault?.truncateAt !== undefined) return res.destroy();
    res.end();
  } catch (err) {
    record.error = String(err);
    res.destroy();
  } finally {
    record.done = true;
  }
}

const certs = ensureTestCertificates(opts.certs);
const plainServer = http.createServer(answering((req, res) => handleApi(req, res, 'http')));
const tlsServer = https.createServer(
  { cert: readFileSync(certs.cert), key: readFileSync(certs.key) },
  answering((req, res) => handleApi(req, res, 'https')),
);
tlsServer.on('tlsClientError', () => {});
// One port for both schemes: a TLS handshake starts with byte 0x16.
function sniffingServer(plain, tls) {
  return net.createServer((socket) => {
    socket.once('data', (first) => {
      socket.pause();
      socket.unshift(first);
      (first[0] === 0x16 ? tls : plain).emit('connection', socket);
      process.nextTick(() => socket.resume());
    });
    socket.on('error', () => {});
  });
}
const apiServer = sniffingServer(plainServer, tlsServer);

// ---- MQTT broker --------------------------------------------------------------------------------

const CREDENTIAL_TYPES = {
  100001: 'Start_Device', 100002: 'Upload_Device_Msg', 100010: 'Ssh_Session', 100020: 'Task_Sync',
  100021: 'Task_Delete', 100040: 'Terminal_Update',
};
const COMMAND_NAMES = {
  100001: '远程开机', 100002: '上传设备信息', 100010: 'SSH控制台', 100020: '定时任务', 100021: '删除定时任务',
  100040: '终端升级',
};
// The console-open command's own fields; the password and the private key are left out when empty.
const SSH_FIELDS = ['sid', 'ssh_user', 'ssh_pass', 'ssh_privkey', 'ssh_key', 'cols', 'rows'];
const SSH_DEFAULTS = { sid: '', ssh_user: '', ssh_key: '', cols: 0, rows: 0 };

let brokerPort = Number(opts['broker-port']);
const mqttLog = [];
const retained = new Map();

function announcedBroker() {
  const m = { ...state.settings.mqtt };
  for (const key of ['mqtt_wsport', 'mqtt_wssport']) if (m[key] === 'auto') m[key] = String(brokerPort);
  return m;
}

const aedes = createBroker({
  authenticate: (client, username, password, done) => {
    const want = state.settings.mqtt;
    if (!want.mqtt_username) return done(null, true);
    const okLogin = username === want.mqtt_username && String(password ?? '') === want.mqtt_password;
    if (!okLogin) {
      const err = new Error('bad user name or password');
      err.returnCode = 4;
      return done(err, false);
    }
    done(null, true);
  },
});
aedes.on('publish', (packet, client) => {
  if (packet.topic.startsWith('$SYS')) return;
  const entry = {
    at: Date.now(), topic: packet.topic, payload: packet.payload.toString('utf8'), retain: packet.retain,
    qos: packet.qos, client: client ? client.id : null,
  };
  appendToLog(mqttLog, entry, mqttText);
  if (packet.retain) retained.set(packet.topic, entry);
  page.published(entry);
});
aedes.on('subscribe', (subs, client) => {
  for (const s of subs) appendToLog(mqttLog, { at: Date.now(), subscribe: s.topic, qos: s.qos, client: client.id });
});
aedes.on('client', (client) => appendToLog(mqttLog, { at: Date.now(), connect: client.id, clean: client.clean }));
aedes.on('clientDisconnect', (client) => appendToLog(mqttLog, { at: Date.now(), disconnect: client.id }));

const wsServer = new WebSocketServer({ noServer: true });
wsServer.on('connection', (socket, req) => aedes.handle(createWebSocketStream(socket), req));
function onUpgrade(req, socket, head) {
  if (new URL(req.url, 'http://x').pathname !== '/mqtt') return socket.destroy();
  wsServer.handleUpgrade(req, socket, head, (ws) => wsServer.emit('connection', ws, req));
}

let brokerListener = null;
const brokerSockets = new Set();
async function startBroker() {
  const plain = http.createServer((req, res) => { res.writeHead(404); res.end(); });
  const tls = https.createServer({ cert: readFileSync(certs.cert), key: readFileSync(certs.key) });
  plain.on('upgrade', onUpgrade);
  tls.on('upgrade', onUpgrade);
  tls.on('tlsClientError', () => {});
  brokerListener = sniffingServer(plain, tls);
  brokerListener.on('connection', (s) => { brokerSockets.add(s); s.on('close', () => brokerSockets.delete(s)); });
  // The same port again after a stop: a moment may pass before the old one is free. A port of our
  // own choosing lies below the range the kernel hands out to outgoing connections (32768 and up by
  // default): the broker takes the same port again after a stop, and an ephemeral one could by
  // then be the local end of somebody's connection; a taken one is swapped for another.
  const again = Boolean(brokerPort);
  for (let tries = 1; ; tries++) {
    try {
      await listenOn(brokerListener, again ? brokerPort : 20000 + Math.floor(Math.random() * 12000));
      break;
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || tries >= (again ? 50 : 100)) throw e;
      if (again) await pause(200);
    }
  }
  brokerPort = brokerListener.address().port;
}
function listenOn(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, opts.host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}
async function stopBroker() {
  if (!brokerListener) return;
  const closed = new Promise((r) => brokerListener.close(r));
  for (const s of brokerSockets) s.destroy();
  await closed;
  brokerListener = null;
}

let lastCommandTime = 0;

// A command as the service sends it: user signature with the account's mqtt_sign, server
// credential with the device's secret. Any field can be overridden to make a bad one.
function buildCommand(req) {
  // The last registered device signs unless `device` names one; `jiqima` and `user` may name
  // another target or sender.
  const deviceId = req.device ?? [...state.devices.keys()].at(-1);
  const device = state.devices.get(deviceId);
  const jiqima = req.jiqima ?? deviceId;
  const user = req.user ?? device?.user ?? '';
  const code = req.code ?? 100001;
  const sign = state.settings.mqtt.mqtt_sign;
  // Each command's time is its own (the terminal carries out one signed command once), even for
  // commands built in the same millisecond.
  lastCommandTime = Math.max(Date.now(), lastCommandTime + 1);
  const time = lastCommandTime + (req.timeOffsetMs ?? 0);
  const serverTime = nowSeconds() + (req.serverTimeOffset ?? 0);
  const mac = req.mac ?? '';
  const credType = CREDENTIAL_TYPES[code] ?? 'Unknown';
  const credMessage = `${credType}|${device?.user ?? user}|${jiqima}` + (code === 100001 && mac ? `|${mac.toLowerCase()}` : '') + `|${serverTime}`;
  const cmd = {
    code, type: COMMAND_NAMES[code] ?? 'unknown', jiqima, user, time, mac,
    sign_v2: hmacHex(`${user}_${sign}_${time}`, sign),
    servercode: { code: 200, msg: 'ok', server_token_v2: device?.secret ? hmacHex(credMessage, device.secret) : '', server_time: serverTime },
    ...(code === 100010 ? sshFields(req) : {}),
    ...(req.fields ?? {}),
  };
  if (req.servercode) cmd.servercode = { ...cmd.servercode, ...req.servercode };
  if (req.badSignV2) {
    cmd.sign = cmd.sign_v2; // the older field stays correct
    cmd.sign_v2 = 'f'.repeat(64);
  }
  for (const key of req.omit ?? []) delete cmd[key];
  return cmd;
}

function sshFields(req) {
  const out = { ...SSH_DEFAULTS };
  for (const key of SSH_FIELDS) if (req[key] !== undefined) out[key] = req[key];
  for (const key of ['ssh_pass', 'ssh_privkey']) if (!out[key]) delete out[key];
  return out;
}

// Task commands change the service's own list first, as the service does before it sends them.
function taskCommandFields(req) {
  const jiqima = req.jiqima ?? lastDevice();
  if (req.code === 100020 && req.task) {
    const task = serverTask(req.task);
    tasksOf(jiqima).set(task.id, task);
    const { status, ...object } = task;
    return { task: { ...object, enabled: status === 1 }, ack_token: task.ack_token };
  }
  if (req.code === 100021 && req.taskId !== undefined) {
    tasksOf(jiqima).delete(req.taskId);
    return { task_id: req.taskId, ack_token: randomBytes(8).toString('hex') };
  }
  return {};
}

function publishCommand(req) {
  const cmd = buildCommand({ ...req, fields: { ...taskCommandFields(req), ...(req.fields ?? {}) } });
  const payload = req.rawPayload ?? JSON.stringify(cmd);
  const topic = state.settings.mqtt.mqtt_Topic + (req.topicUser ?? cmd.user);
  return new Promise((resolve) => aedes.publish({ cmd: 'publish', topic, payload: Buffer.from(payload), qos: 1, retain: false },
    () => resolve({ topic, command: cmd })));
}

// ---- Console sessions as the web page sees them --------------------------------------------------

// The session's topics: the command topic of the account (the last registered device's unless
// `user` names another) followed by "/Ssh/<sid>/Up" or "/Down".
function consoleTopic(sid, direction, user) {
  return `${state.settings.mqtt.mqtt_Topic}${user ?? state.devices.get(lastDevice())?.user ?? ''}/Ssh/${sid}/${direction}`;
}

// One up message as the web page sends it: `data` is plain text (sent in Base64), `dataB64` is
// sent as given, `raw` replaces the whole payload.
function publishConsoleUp(req) {
  const { sid, skey, data, dataB64, resize, answer, close, raw, user } = req;
  let payload = raw;
  if (payload === undefined) {
    const msg = { sid, skey };
    if (data !== undefined) msg.data = Buffer.from(data, 'utf8').toString('base64');
    if (dataB64 !== undefined) msg.data = dataB64;
    if (resize !== undefined) msg.resize = resize;
    if (answer !== undefined) msg.answer = answer;
    if (close !== undefined) msg.close = close;
    payload = JSON.stringify(msg);
  } else if (typeof payload !== 'string') {
    payload = JSON.stringify(payload);
  }
  const topic = consoleTopic(sid, 'Up', user);
  return new Promise((resolve) => aedes.publish({ cmd: 'publish', topic, payload: Buffer.from(payload), qos: 1, retain: false },
    () => resolve({ topic, payload })));
}

const DOWN_KINDS = [['opened', (m) => m.opened === true], ['prompt', (m) => 'prompt' in m], ['output', (m) => 'ch' in m], ['closed', (m) => m.closed === true]];

// The session's down messages in arrival order, each with its kind; an output's `data` is the
// decoded text and `dataB64` the Base64 as sent. A payload that is not a JSON object is kind
// "invalid"; `payload` always holds the text as published.
function consoleDown(sid, user) {
  const topic = consoleTopic(sid, 'Down', user);
  return mqttLog.filter((m) => m.topic === topic).map(({ at, payload }) => {
    let msg;
    try {
      msg = JSON.parse(payload);
    } catch {
      msg = null;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return { at, kind: 'invalid', payload };
    const kind = DOWN_KINDS.find(([, is]) => is(msg))?.[0] ?? 'unknown';
    const entry = { at, kind, ...msg, payload };
    if (kind === 'output' && typeof msg.data === 'string') {
      entry.dataB64 = msg.data;
      entry.data = Buffer.from(msg.data, 'base64').toString('utf8');
    }
    return entry;
  });
}

// ---- Control interface --------------------------------------------------------------------------

const control = http.createServer(answering(async (req, res) => {
  if (await page.handle(req, res)) return;
  const body = parseBodyObject(await readBody(req));
  const reply = (obj) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(obj ?? {}));
  };
  const url = new URL(req.url, 'http://x');
  const route = `${req.method} ${url.pathname}`;
  switch (route) {
    case 'GET /requests': return reply(state.requests);
    case 'DELETE /requests': state.requests = []; return reply();
    case 'POST /faults': state.faults.push({ times: 1, ...body }); return reply();
    case 'DELETE /faults': state.faults = []; return reply();
    case 'POST /settings': Object.assign(state.settings, body); return reply(state.settings);
    case 'GET /devices': return reply(Object.fromEntries(state.devices));
    case 'GET /mqtt': return reply(mqttLog);
    case 'GET /retained': return reply(Object.fromEntries(retained));
    case 'POST /command': page.changed(); return reply(await publishCommand(body));
    case 'POST /console/up': return reply(await publishConsoleUp(body));
    case 'GET /console/down': return reply(consoleDown(url.searchParams.get('sid') ?? '', url.searchParams.get('user') ?? undefined));
    case 'GET /tasks': return reply([...tasksOf(lastDevice()).values()]);
    case 'POST /tasks': {
      page.changed();
      // Replaces the service's list for a device (the last registered one by default).
      const list = tasksOf(body.jiqima ?? lastDevice());
      list.clear();
      for (const spec of body.tasks ?? []) {
        const task = serverTask(spec);
        list.set(task.id, task);
      }
      return reply([...list.values()]);
    }
    case 'POST /packages': return reply(await addPackage(body).catch((err) => ({ error: String(err) })));
    case 'GET /reports': return reply(state.reports);
    case 'DELETE /reports': state.reports = []; return reply();
    case 'POST /broker/stop': await stopBroker(); return reply();
    case 'POST /broker/start': await startBroker(); return reply({ broker: brokerPort });
    default:
      res.writeHead(404);
      return res.end();
  }
}));

const page = createWebPage({
  state, retained, mqttLog, buildCommand, publishCommand, publishConsoleUp, serverTask, serverWallClock, tasksOf, addPackage,
  topicBase: () => state.settings.mqtt.mqtt_Topic, webDir: join(here, 'web'), require: createRequire(import.meta.url),
});

await new Promise((r) => apiServer.listen(Number(opts.port), opts.host, r));
await startBroker();
// Not announced in get_config_mqtt: the terminal only speaks ws/wss to the service's broker.
let brokerTcp;
if (opts['broker-tcp-port'] !== undefined) {
  const tcpServer = net.createServer(aedes.handle);
  await new Promise((resolve, reject) => {
    tcpServer.once('error', reject);
    tcpServer.listen(Number(opts['broker-tcp-port']), '127.0.0.1', resolve);
  });
  brokerTcp = tcpServer.address().port;
}
if (opts['control-socket']) {
  await new Promise((r) => control.listen(opts['control-socket'], r));
} else {
  await new Promise((r) => control.listen(Number(opts['control-port']), '127.0.0.1', r));
}
process.stdout.write(JSON.stringify({
  api: apiServer.address().port, broker: brokerPort, control: opts['control-socket'] ?? control.address().port, ca: certs.ca, base: opts.base,
  brokerTcp,
}) + '\n');
