// The service's HTTP API, checked the way the real service checks it, with the faults tests
// script (POST /faults), and the release packages at /pkg/NAME.
import { randomBytes } from 'node:crypto';
import { checkEnvelope } from './envelope.mjs';
import { isObject, pause, readBody } from './http.mjs';
import { chunksOf, generated, writeChunks } from './packages.mjs';
import { nextOccurrence } from './webpage.mjs';

const ok = (data, msg = 'ok') => ({ code: 200, msg, ...(data === undefined ? {} : { data }) });
const refuse = (code, msg, data) => ({ code, msg, ...(data === undefined ? {} : { data }) });

// ---- Endpoints ----------------------------------------------------------------------------------

function addDevice(sim, body) {
  if (!sim.settings.accounts.includes(body.app_user) || body.user !== body.app_user) {
    return refuse(400, '账号未绑定或不一致');
  }
  let device = sim.devices.get(body.app_jiqima);
  if (!device || device.user !== body.app_user) {
    if (sim.settings.requireBindCode) {
      if (typeof body.app_bindcode !== 'string' || body.app_bindcode === '') {
        return refuse(-101, '注册新终端需要绑定码');
      }
      if (!sim.settings.bindCodes.includes(body.app_bindcode)) {
        return refuse(-101, '绑定码错误或已过期');
      }
    }
    device = { user: body.app_user, secret: device?.secret ?? randomBytes(16).toString('hex') };
    sim.devices.set(body.app_jiqima, device);
  }
  device.payload = body;
  device.payloadAt = Date.now();
  return ok({ secret: device.secret, msg: '终端注册成功' });
}

function updateDevice(sim, body) {
  const device = sim.devices.get(body.app_jiqima);
  if (!device || device.user !== body.app_user) return ok({ code: -1, msg: '终端未绑定' });
  device.payload = body;
  device.payloadAt = Date.now();
  return ok({ secret: device.secret });
}

// Keeps the body without the envelope (`app_*` keys and the token) except the keys in `alsoKeep`.
function report(sim, endpoint, body, alsoKeep = []) {
  const keep = Object.fromEntries(
    Object.entries(body).filter(([k]) => alsoKeep.includes(k) || (!k.startsWith('app_') && k !== 'token')),
  );
  sim.reports.append({ at: Date.now(), endpoint, jiqima: body.app_jiqima, body: keep });
  return ok();
}

// A daily or weekly task the terminal reports done moves on to its next occurrence after the
// service's now, as the service's own list does; a once task keeps its record (the terminal
// switches it off itself). The setting `tasksMoveOnDone: false` keeps the list as it was: a list
// that has not caught up with a run yet.
function moveOnDone(sim, body) {
  if (!sim.settings.tasksMoveOnDone) return;
  const task = sim.tasksOf(body.app_jiqima).get(body.task_id);
  if (!task || !/^([01]?\d|2[0-3]):([0-5]\d)$/.test(task.run_time ?? '')) return;
  const days = String(task.week_days ?? '')
    .split(',')
    .map(Number)
    .filter((n) => n >= 1 && n <= 7);
  if (task.type !== 'daily' && !(task.type === 'weekly' && days.length)) return;
  const at = nextOccurrence(task.run_time, task.type === 'weekly' ? days : [], new Date(sim.nowSeconds() * 1000));
  task.next_run = sim.serverWallClock(at);
  if (task.next_run_ts) task.next_run_ts = at;
}

const endpoints = {
  get_config_mqtt: (sim) => ok({ ...sim.settings.release, mqtt: sim.broker.announced() }),

  checkuser: (sim, body) =>
    sim.settings.accounts.includes(body.user)
      ? ok()
      : refuse(400, 'fail', { field_error: `账号 ${body.user ?? ''} 不存在` }),

  add_device: addDevice,
  update_device: updateDevice,

  wake_result: (sim, body) => report(sim, 'wake_result', body),
  task_ack: (sim, body) => {
    const task = sim.tasksOf(body.app_jiqima).get(body.task_id);
    if (task && task.ack_token === body.ack_token) task.acked = true;
    return report(sim, 'task_ack', body);
  },
  task_ack_delete: (sim, body) => report(sim, 'task_ack_delete', body),
  task_done: (sim, body) => {
    moveOnDone(sim, body);
    return report(sim, 'task_done', body);
  },
  pull_tasks: (sim, body) =>
    ok([...sim.tasksOf(body.app_jiqima).values()].map(({ acked, ...t }) => ({ ...t, server_ts: sim.nowSeconds() }))),
  // The progress report names its sender in the body too, and its envelope carries the version
  // that sent it: both are kept.
  update_progress: (sim, body) => report(sim, 'update_progress', body, ['app_user', 'app_jiqima', 'app_ver']),
};

// ---- Faults scripted by tests -------------------------------------------------------------------

// A fault without an endpoint is for the next API call; a package download ("pkg/NAME") takes
// only the faults that name it.
function takeFault(sim, endpoint) {
  const i = sim.faults.findIndex((f) => (f.endpoint ? f.endpoint === endpoint : !endpoint.startsWith('pkg/')));
  if (i < 0) return null;
  const fault = sim.faults[i];
  if (--fault.times <= 0) sim.faults.splice(i, 1);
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

function shaped(fault) {
  return { code: fault.code ?? 200, msg: fault.msg ?? '', ...(fault.data !== undefined ? { data: fault.data } : {}) };
}

// ---- Requests -----------------------------------------------------------------------------------

// The request body as an object with a valid envelope, or the refusal to answer with.
function checkedBody(sim, raw) {
  let body;
  try {
    body = JSON.parse(raw);
  } catch {
    return { refusal: refuse(400, '请求体不是 JSON') };
  }
  if (!isObject(body)) return { refusal: refuse(400, '请求体不是 JSON 对象') };
  const verdict = checkEnvelope(body, {
    tokenKey: sim.settings.tokenKey,
    signSalt: sim.settings.signSalt,
    nowSeconds: sim.nowSeconds(),
    windowSeconds: sim.settings.timeWindowSeconds,
    secretFor: (jiqima) => sim.devices.get(jiqima)?.secret,
    seenNonces: sim.seenNonces,
    versions: sim.settings.appVersions,
  });
  return { body, verdict: verdict ?? 'ok', refusal: verdict ? refuse(401, `签名校验失败：${verdict}`) : null };
}

export async function handleApi(sim, req, res, scheme) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname.startsWith('/pkg/'))
    return servePackage(sim, req, res, scheme, decodeURIComponent(url.pathname.slice(5)));
  const raw = await readBody(req);
  const record = { at: Date.now(), scheme, method: req.method, path: url.pathname, headers: req.headers, raw };
  sim.requests.append(record);
  const send = (status, obj) => {
    record.answer = obj;
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  const base = sim.options.base;
  if (!url.pathname.startsWith(base + 'Api/')) return send(404, refuse(404, 'not found'));
  const endpoint = url.pathname.slice(base.length + 4);
  record.endpoint = endpoint;
  const fault = takeFault(sim, endpoint);
  if (fault && answerFault(fault, res)) return;

  if (endpoint === 'get_config_appver') {
    return send(200, fault ? shaped(fault) : ok({ zhongduanver: sim.settings.release.zhongduanver }));
  }
  if (req.method !== 'POST' || !endpoints[endpoint]) return send(404, refuse(404, `unknown endpoint ${endpoint}`));
  const { body, verdict, refusal } = checkedBody(sim, raw);
  if (body !== undefined) {
    record.body = body;
    record.verdict = verdict;
  }
  if (refusal) return send(200, refusal);
  send(200, fault ? shaped(fault) : endpoints[endpoint](sim, body));
  if (!fault) sim.page.changed();
}

// GET /pkg/NAME. Faults for "pkg/NAME" (POST /faults) change the answer: the API faults (status
// with raw, html or json body, redirect, hangMs, hangBodyMs), and for packages
//   truncateAt: N        the whole Content-Length, then the connection is destroyed after N bytes;
//   delayMs, chunkDelayMs  a pause after the headers, and between chunks;
//   generate: {size, head}  this generated body instead of the package, without Content-Length
//                          (chunked), so only counting tells its size: the oversized body.
// Each download is recorded in the requests (endpoint "pkg/NAME") with the bytes sent.
async function servePackage(sim, req, res, scheme, name) {
  const endpoint = `pkg/${name}`;
  const record = {
    at: Date.now(),
    scheme,
    method: req.method,
    path: req.url,
    headers: req.headers,
    endpoint,
    sent: 0,
    done: false,
  };
  sim.requests.append(record);
  req.resume();
  const pkg = sim.packages.get(name);
  const fault = req.method === 'GET' && pkg ? takeFault(sim, endpoint) : null;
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
