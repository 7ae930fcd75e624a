// The web page of the stand-in service, on the control port: the page's files, a stream of
// server-sent events and the JSON endpoints behind its buttons. The browser talks to cloudsim
// only; cloudsim turns each action into the signed command it already builds and waits for the
// terminal's reply on the broker.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { isIP } from 'node:net';
import { dirname, join } from 'node:path';

// The command names the terminal puts in its replies ("type").
const TYPE = { wake: '远程开机', task: '定时任务', untask: '删除定时任务', console: 'SSH控制台', upgrade: '终端升级' };

// The host facts of the information upload, in the order the page lists them.
const FACT_KEYS = [
  'pcname',
  'os',
  'os_name',
  'os_structure',
  'cpu',
  'DeviceCore',
  'moneny',
  'DeviceMoneny',
  'hostID',
  'app_ver',
  'capabilities',
  'other',
];

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const HHMM = /^([01]?\d|2[0-3]):([0-5]\d)$/;
const LOCAL_HOST = /^(127\.0\.0\.1|localhost)(:\d+)?$/;
const MAC = /^[0-9a-f]{2}([:-][0-9a-f]{2}){5}$/i;

// The next moment at HH:MM on one of `weekDays` (1 = Monday … 7 = Sunday; all days when empty)
// after `now`, in the local zone, as Unix seconds.
export function nextOccurrence(runTime, weekDays, now = new Date()) {
  const [, h, m] = HHMM.exec(runTime);
  for (let i = 0; i <= 7; i++) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + i, Number(h), Number(m), 0);
    const weekday = ((d.getDay() + 6) % 7) + 1;
    if (d > now && (weekDays.length === 0 || weekDays.includes(weekday))) return Math.floor(d.getTime() / 1000);
  }
  throw new HttpError(400, 'no week day chosen');
}

function readBytes(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new HttpError(413, `the upload is larger than ${limit} bytes`));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function readJson(req) {
  const raw = (await readBytes(req, 1 << 20)).toString('utf8');
  try {
    return raw ? JSON.parse(raw) : {};
  } catch {
    throw new HttpError(400, 'the request body is not JSON');
  }
}

// The service's task record of a one-off task from the page's form fields.
function oneOffTask(sim, fields, form) {
  const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d)(:\d\d)?$/.exec(String(form.at ?? ''));
  if (!m) throw new HttpError(400, 'a one-off task needs a date and a time');
  const nextRun = `${m[1]} ${m[2]}${m[3] ?? ':00'}`;
  return sim.serverTask({ ...fields, type: 'once', run_time: m[2], next_run: nextRun, exec_time: nextRun });
}

// The service's task record of a daily or weekly task from the page's form fields.
function repeatingTask(sim, fields, form) {
  if (form.type !== 'daily' && form.type !== 'weekly') throw new HttpError(400, `unknown task type "${form.type}"`);
  const runTime = String(form.run_time ?? '');
  if (!HHMM.test(runTime)) throw new HttpError(400, `"${runTime}" is not a time of day HH:MM`);
  const days =
    form.type === 'weekly'
      ? [...new Set((form.week_days ?? []).map(Number))].filter((n) => n >= 1 && n <= 7).sort()
      : [];
  if (form.type === 'weekly' && days.length === 0)
    throw new HttpError(400, 'a weekly task needs at least one week day');
  const nextRun = sim.serverWallClock(nextOccurrence(runTime, days));
  return sim.serverTask({
    ...fields,
    type: form.type,
    run_time: runTime,
    week_days: days.join(','),
    next_run: nextRun,
    exec_time: nextRun,
  });
}

// The task sync command for a task of the service's list.
function syncCommand(task) {
  const { status, ...object } = task;
  return { code: 100020, fields: { task: { ...object, enabled: status === 1 }, ack_token: task.ack_token } };
}

// A Debian package is an ar archive whose first member is "debian-binary". The terminal refuses
// it as no program; the page says what it was.
const isDebianPackage = (bytes) => bytes.subarray(0, 21).toString('latin1') === '!<arch>\ndebian-binary';

function macOf(text) {
  if (!MAC.test(text))
    throw new HttpError(400, `"${text}" is not a MAC address (six pairs of hex digits, such as aa:bb:cc:dd:ee:ff)`);
  return text;
}

// A MAC address as the machine list keys it: lower case, colons.
const macKey = (mac) => mac.toLowerCase().replace(/-/g, ':');

// A machine of the page's form: a name of at most 64 characters, a MAC address and an IPv4 or
// IPv6 address or none.
function machineOf(form) {
  const name = String(form.name ?? '').trim();
  if (name.length > 64) throw new HttpError(400, 'a machine name has at most 64 characters');
  const mac = macKey(macOf(String(form.mac ?? '').trim()));
  const ip = String(form.ip ?? '').trim();
  if (ip && isIP(ip) === 0) throw new HttpError(400, `"${ip}" is not an IP address (such as 192.168.1.20)`);
  return { name, mac, ip };
}

// A down message's payload as the page gets it: an object, or { invalid: the text }.
function downMessage(payload) {
  let msg;
  try {
    msg = JSON.parse(payload);
  } catch {
    msg = null;
  }
  return msg === null || typeof msg !== 'object' || Array.isArray(msg) ? { invalid: payload } : msg;
}

function send(stream, event, data) {
  stream.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

// The page acts without a login, so another site must not show it in a frame of its own and
// have its buttons clicked through a decoy (clickjacking): both headers say so, the older one
// for browsers without Content Security Policy.
const NOT_FRAMED = { 'X-Frame-Options': 'DENY', 'Content-Security-Policy': "frame-ancestors 'none'" };

function serveFile(res, file) {
  const type = MIME[file.slice(file.lastIndexOf('.'))] ?? 'application/octet-stream';
  const body = readFileSync(file);
  res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-cache', ...NOT_FRAMED });
  res.end(body);
}

// Requests that another web site's page makes the browser send (another Origin), or that come
// for another host name (a name of the attacker's pointed at 127.0.0.1), are refused for all
// routes: there is no login. Answers those and returns true.
function refusedForeign(req, res) {
  const host = req.headers.host ?? '';
  const origin = req.headers.origin;
  if (LOCAL_HOST.test(host) && (origin === undefined || origin === `http://${host}`)) return false;
  req.resume();
  res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(`refused: this service answers only its own page on 127.0.0.1 (host ${host}, origin ${origin ?? 'none'})\n`);
  return true;
}

// The page's actions by route: WebPage methods, each given the request and its URL.
const ACTIONS = {
  'GET /api/state': 'snapshot',
  'POST /api/wake': 'wake',
  'POST /api/tasks/add': 'addTask',
  'POST /api/tasks/edit': 'editTask',
  'POST /api/tasks/switch': 'switchTask',
  'POST /api/tasks/delete': 'deleteTask',
  'POST /api/console/open': 'openConsole',
  'POST /api/console/up': 'consoleUp',
  'POST /api/console/close': 'closeConsole',
  'POST /api/upgrade': 'upgrade',
  'POST /api/machines/save': 'saveMachine',
  'POST /api/machines/delete': 'deleteMachine',
};

export class WebPage {
  // `sim`: the Cloudsim; `webDir`: the page's files; `require` finds the terminal emulator's.
  constructor(sim, { webDir, require }) {
    this.sim = sim;
    this.webDir = webDir;
    this.streams = new Set(); // open event-stream responses
    this.replyWaiters = []; // { jiqima, type, resolve }, oldest first
    this.downWaiters = new Map(); // sid -> resolve of the console-open request
    // The consoles the service has asked its terminals to open ("ACCOUNT/SID" -> { sid, user,
    // jiqima, sshUser, at, skey, state }), so that the page can list and close those still open,
    // also the ones of a page that is gone. A session's key comes with its first down message;
    // its "closed" takes it off the list.
    this.consoles = new Map();
    this.closeWaiters = new Map(); // "ACCOUNT/SID" -> resolve of the console-close request
    this.upgrades = new Map(); // jiqima -> { at, file, version, size, sha256, debianPackage }
    // jiqima -> the highest task id the page has given: a deleted task's id is not given again, so
    // the run reports of the old task never show as the new one's.
    this.lastTaskIds = new Map();
    // "jiqima/id" -> when the page last changed the task: runs reported before belong to what it
    // was before (a one-off task moved to another time is not done yet).
    this.taskEdits = new Map();
    this.changeTimer = null;
    this.packageCount = 0;
    const xterm = require.resolve('@xterm/xterm/lib/xterm.mjs');
    this.vendor = {
      '/vendor/xterm.mjs': xterm,
      '/vendor/xterm.css': join(dirname(xterm), '../css/xterm.css'),
      '/vendor/addon-fit.mjs': require.resolve('@xterm/addon-fit/lib/addon-fit.mjs'),
    };
    this.pages = { '/': 'index.html', '/app.js': 'app.js', '/gloss.js': 'gloss.js', '/app.css': 'app.css' };
  }

  // ---- What the page shows ----------------------------------------------------------------------

  device(jiqima) {
    const d = this.sim.devices.get(jiqima);
    if (!d) throw new HttpError(404, `no terminal ${jiqima} is registered`);
    return d;
  }

  statusOf(jiqima, user) {
    const entry = this.sim.broker.retained.get(`${this.sim.topicBase()}${user}/Status/${jiqima}`);
    if (!entry) return { online: null };
    try {
      const msg = JSON.parse(entry.payload);
      return { online: msg.status === 1, since: entry.at, time: msg.time };
    } catch {
      return { online: null, invalid: entry.payload };
    }
  }

  // The service's task list of a terminal, each with the last run the terminal reported.
  tasksView(jiqima) {
    const runs = this.sim.reports.entries.filter((r) => r.endpoint === 'task_done' && r.jiqima === jiqima);
    return [...this.sim.tasksOf(jiqima).values()].map((t) => {
      const since = this.taskEdits.get(`${jiqima}/${t.id}`) ?? 0;
      const run = runs.filter((r) => r.body.task_id === t.id && r.at >= since).at(-1);
      const { ack_token: _, ...task } = t;
      return { ...task, lastRun: run ? { at: run.at, ok: run.body.ok === 1, detail: run.body.detail ?? '' } : null };
    });
  }

  upgradeView(jiqima) {
    const u = this.upgrades.get(jiqima);
    if (!u) return null;
    const states = this.sim.reports.entries
      .filter((r) => r.endpoint === 'update_progress' && r.jiqima === jiqima && r.at >= u.at)
      .map((r) => ({ at: r.at, state: r.body.state, reason: r.body.reason ?? '', to_ver: r.body.to_ver }));
    return { ...u, states };
  }

  // The terminal's consoles that have answered and not closed, oldest first.
  consolesView(jiqima) {
    return [...this.consoles.values()]
      .filter((c) => c.jiqima === jiqima && c.skey !== null)
      .map(({ sid, sshUser, at, state }) => ({ sid, sshUser, at, state }));
  }

  // The terminal's machines by name (unnamed ones last), then MAC address.
  machinesView(jiqima) {
    return [...this.sim.machinesOf(jiqima).values()].sort(
      (a, b) => (a.name === '') - (b.name === '') || a.name.localeCompare(b.name) || a.mac.localeCompare(b.mac),
    );
  }

  snapshot() {
    return {
      accounts: this.sim.settings.accounts,
      // The zone of the service's wall-clock texts (next_run, exec_time) and of the times a task
      // form takes.
      serviceTimeZone: Intl.DateTimeFormat().resolvedOptions().timeZone ?? '',
      terminals: [...this.sim.devices.entries()].map(([jiqima, d]) => ({
        jiqima,
        user: d.user,
        status: this.statusOf(jiqima, d.user),
        factsAt: d.payloadAt ?? null,
        facts: FACT_KEYS.filter((k) => d.payload?.[k] !== undefined).map((k) => [k, d.payload[k]]),
        tasks: this.tasksView(jiqima),
        machines: this.machinesView(jiqima),
        consoles: this.consolesView(jiqima),
        upgrade: this.upgradeView(jiqima),
      })),
    };
  }

  // ---- The event stream -------------------------------------------------------------------------

  broadcast(event, data) {
    for (const s of this.streams) send(s, event, data);
  }

  // Something the page shows has changed: one snapshot goes out shortly after, however many
  // changes came together.
  changed() {
    if (this.changeTimer || this.streams.size === 0) return;
    this.changeTimer = setTimeout(() => {
      this.changeTimer = null;
      this.broadcast('snapshot', this.snapshot());
    }, 50);
  }

  events(req, res) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    res.write(`retry: 1000\n\n`);
    this.streams.add(res);
    send(res, 'snapshot', this.snapshot());
    const beat = setInterval(() => res.write(': still here\n\n'), 15000);
    req.on('close', () => {
      clearInterval(beat);
      this.streams.delete(res);
    });
  }

  // ---- The terminals' messages ------------------------------------------------------------------

  // Every message the broker passes: replies go to the actions waiting for them, console output
  // to the page, status changes into the next snapshot.
  published(entry) {
    const base = this.sim.topicBase();
    if (!entry.topic.startsWith(base)) return;
    const rest = entry.topic.slice(base.length).split('/');
    if (rest.length === 1) {
      this.commandSent(rest[0], entry.payload);
    } else if (rest.length === 2 && rest[1] === 'Re') {
      this.replied(entry.payload);
    } else if (rest.length === 3 && rest[1] === 'Status') {
      this.changed();
    } else if (rest.length === 4 && rest[1] === 'Ssh' && rest[3] === 'Down') {
      const sid = rest[2];
      const msg = downMessage(entry.payload);
      this.broadcast('down', { sid, msg });
      this.downWaiters.get(sid)?.({ down: msg });
      this.consoleDown(`${rest[0]}/${sid}`, msg);
    }
  }

  // A command on an account's topic, from the page or the control interface: a console open is
  // kept until the session answers. One for a session that has answered already is refused by
  // the terminal and changes nothing.
  commandSent(user, payload) {
    let cmd;
    try {
      cmd = JSON.parse(payload);
    } catch (err) {
      if (!(err instanceof SyntaxError)) throw err;
      return; // a test's malformed command opens nothing
    }
    if (cmd?.code !== 100010 || typeof cmd.sid !== 'string') return;
    const key = `${user}/${cmd.sid}`;
    if (this.consoles.get(key)?.skey) return;
    this.forgetUnanswered();
    this.consoles.set(key, {
      sid: cmd.sid,
      user,
      jiqima: String(cmd.jiqima ?? ''),
      sshUser: String(cmd.ssh_user ?? ''),
      at: Date.now(),
      skey: null,
      state: 'login',
    });
  }

  // Opens that were refused or never answered (no down message within a minute) are dropped.
  forgetUnanswered() {
    const before = Date.now() - 60000;
    for (const [key, c] of this.consoles) if (c.skey === null && c.at < before) this.consoles.delete(key);
  }

  // A down message of session `key`: its first one gives the session's key; one with another
  // key (a refused second open of the same id) is not this session's.
  consoleDown(key, msg) {
    const c = this.consoles.get(key);
    if (!c || typeof msg.skey !== 'string') return;
    c.skey ??= msg.skey;
    if (msg.skey !== c.skey) return;
    if (msg.closed === true) {
      this.consoles.delete(key);
      this.closeWaiters.get(key)?.({ closed: String(msg.reason ?? '') });
    } else if (msg.opened === true) {
      c.state = 'open';
    } else if (msg.prompt === undefined) {
      return; // output changes nothing the page lists
    }
    this.changed();
  }

  // A reply on the reply topic: it resolves the oldest action waiting for its terminal and type.
  replied(payload) {
    let reply;
    try {
      reply = JSON.parse(payload);
    } catch {
      return;
    }
    const i = this.replyWaiters.findIndex((w) => w.jiqima === reply.jiqima && w.type === reply.type);
    if (i >= 0) this.replyWaiters.splice(i, 1)[0].resolve({ reply });
  }

  // Publishes `command` for the terminal and resolves to { reply } with the terminal's reply of
  // `type`, or { error } when none comes in time. `alsoWait(resolve)` may resolve it earlier.
  async commandAndReply(jiqima, type, command, alsoWait) {
    const d = this.device(jiqima);
    const status = this.statusOf(jiqima, d.user);
    const seconds = this.sim.settings.replySeconds;
    let waiter;
    let timer;
    const answer = new Promise((resolve) => {
      waiter = { jiqima, type, resolve };
      this.replyWaiters.push(waiter);
      alsoWait?.(resolve);
      timer = setTimeout(
        () =>
          resolve({
            error: `no reply from the terminal within ${seconds} s${status.online === false ? ' (it is offline)' : ''}`,
          }),
        seconds * 1000,
      );
    });
    await this.sim.publishCommand({ device: jiqima, jiqima, user: d.user, ...command });
    const result = await answer;
    clearTimeout(timer);
    const i = this.replyWaiters.indexOf(waiter);
    if (i >= 0) this.replyWaiters.splice(i, 1);
    this.changed();
    return result;
  }

  // ---- Tasks ------------------------------------------------------------------------------------

  // The service's task record from the page's form, under a new id unless `id` gives one.
  taskFromForm(jiqima, form, id = undefined) {
    const mac = macOf(String(form.mac ?? '').trim());
    const fields = {
      id: id ?? this.newTaskId(jiqima),
      mac: mac.toLowerCase(),
      showname: String(form.showname ?? '').trim(),
    };
    return form.type === 'once' ? oneOffTask(this.sim, fields, form) : repeatingTask(this.sim, fields, form);
  }

  newTaskId(jiqima) {
    const id = Math.max(0, this.lastTaskIds.get(jiqima) ?? 0, ...this.sim.tasksOf(jiqima).keys()) + 1;
    this.lastTaskIds.set(jiqima, id);
    return id;
  }

  // A machine the terminal woke or was given a task for goes on its list, under the name given
  // (its first 64 characters) or the one it had.
  remember(jiqima, mac, name) {
    const list = this.sim.machinesOf(jiqima);
    const key = macKey(mac);
    const old = list.get(key);
    list.set(key, { name: name.slice(0, 64) || old?.name || '', mac: key, ip: old?.ip ?? '' });
  }

  taskOf(jiqima, id) {
    const task = this.sim.tasksOf(jiqima).get(Number(id));
    if (!task) throw new HttpError(404, `terminal ${jiqima} has no task #${id}`);
    return task;
  }

  // ---- Actions ----------------------------------------------------------------------------------

  // A wake for a terminal that is offline is refused at once and sends nothing: nobody would
  // carry it out, and it is not kept for later.
  async wake(req) {
    const { jiqima, mac, name } = await readJson(req);
    const text = macOf(String(mac ?? '').trim());
    const d = this.device(jiqima);
    if (this.statusOf(jiqima, d.user).online === false) {
      throw new HttpError(
        409,
        'the terminal is offline, so nothing was sent; wake the machine once the terminal is back online',
      );
    }
    const result = await this.commandAndReply(jiqima, TYPE.wake, { code: 100001, mac: text });
    if (result.reply) this.remember(jiqima, text, String(name ?? '').trim());
    return result;
  }

  // Adds a task to the service's list and sends it to the terminal.
  async addTask(req) {
    const { jiqima, task: form } = await readJson(req);
    this.device(jiqima);
    const task = this.taskFromForm(jiqima, form ?? {});
    this.sim.tasksOf(jiqima).set(task.id, task);
    const result = await this.commandAndReply(jiqima, TYPE.task, syncCommand(task));
    if (result.reply) this.remember(jiqima, task.mac, task.showname);
    return { id: task.id, ...result };
  }

  // Changes a task in place: the same id with the form's machine and times. A task that is on
  // goes to the terminal again as a task command with that id, which replaces its copy there;
  // one that is off is not on the terminal, and gets there as changed when it is switched on.
  async editTask(req) {
    const { jiqima, id, task: form } = await readJson(req);
    const old = this.taskOf(jiqima, id);
    const task = { ...this.taskFromForm(jiqima, form ?? {}, old.id), status: old.status };
    this.sim.tasksOf(jiqima).set(task.id, task);
    this.taskEdits.set(`${jiqima}/${task.id}`, Date.now());
    if (task.status !== 1) {
      this.changed();
      return { id: task.id, off: true };
    }
    const result = await this.commandAndReply(jiqima, TYPE.task, syncCommand(task));
    if (result.reply) this.remember(jiqima, task.mac, task.showname);
    return { id: task.id, ...result };
  }

  // Adds a machine to the terminal's list or changes one (`was`: its MAC address before).
  async saveMachine(req) {
    const { jiqima, machine, was } = await readJson(req);
    this.device(jiqima);
    const m = machineOf(machine ?? {});
    const list = this.sim.machinesOf(jiqima);
    if (was) list.delete(macKey(String(was)));
    list.set(m.mac, m);
    this.changed();
    return { machine: m };
  }

  async deleteMachine(req) {
    const { jiqima, mac } = await readJson(req);
    this.device(jiqima);
    const key = macKey(String(mac ?? ''));
    if (!this.sim.machinesOf(jiqima).delete(key)) throw new HttpError(404, `terminal ${jiqima} has no machine ${key}`);
    this.changed();
    return {};
  }

  // The terminal stores every synced task switched on, so a task switched off leaves the
  // terminal's schedule (the delete command) and stays in the service's list with status 0,
  // as the reconciliation then tells the terminal too; switching it on syncs it again.
  async switchTask(req) {
    const { jiqima, id, on } = await readJson(req);
    const task = this.taskOf(jiqima, id);
    task.status = on ? 1 : 0;
    task.ack_token = randomBytes(8).toString('hex');
    if (on) return this.commandAndReply(jiqima, TYPE.task, syncCommand(task));
    return this.commandAndReply(jiqima, TYPE.untask, {
      code: 100021,
      fields: { task_id: task.id, ack_token: task.ack_token },
    });
  }

  async deleteTask(req) {
    const { jiqima, id } = await readJson(req);
    const task = this.taskOf(jiqima, id);
    this.sim.tasksOf(jiqima).delete(task.id);
    return this.commandAndReply(jiqima, TYPE.untask, {
      code: 100021,
      fields: { task_id: task.id, ack_token: randomBytes(8).toString('hex') },
    });
  }

  // Opens a console: resolves at the session's first down message (a prompt, opened or
  // closed), or with the terminal's refusal.
  async openConsole(req) {
    const { jiqima, sid, ssh_user: user, ssh_pass: pass, ssh_privkey: key, cols, rows } = await readJson(req);
    if (typeof sid !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(sid))
      throw new HttpError(400, 'a console needs a session id of letters, digits, "-" and "_"');
    if (!String(user ?? '').trim()) throw new HttpError(400, 'a console needs the user name to log in as');
    try {
      return await this.commandAndReply(
        jiqima,
        TYPE.console,
        {
          code: 100010,
          sid,
          ssh_user: String(user).trim(),
          ssh_pass: pass ?? '',
          ssh_privkey: key ?? '',
          cols: Number(cols) || 0,
          rows: Number(rows) || 0,
        },
        (resolve) => this.downWaiters.set(sid, resolve),
      );
    } finally {
      this.downWaiters.delete(sid);
    }
  }

  // One up message of a console: `data` (text typed), `resize` [rows, cols], `answer` or
  // `close`.
  async consoleUp(req) {
    const { jiqima, sid, skey, data, resize, answer, close } = await readJson(req);
    const d = this.device(jiqima);
    await this.sim.publishConsoleUp({ sid, skey, data, resize, answer, close, user: d.user });
    return {};
  }

  // Closes one of the terminal's open consoles with the key the service has from it (the page
  // that opened it may be gone). Resolves to { closed: the reason } once the terminal has closed
  // it; without an answer in time the session is taken off the list all the same (a terminal
  // that was restarted or killed has no such session any more).
  async closeConsole(req) {
    const { jiqima, sid } = await readJson(req);
    const d = this.device(jiqima);
    const key = `${d.user}/${sid}`;
    const c = this.consoles.get(key);
    if (!c?.skey || c.jiqima !== jiqima) throw new HttpError(404, `terminal ${jiqima} has no open console ${sid}`);
    const seconds = this.sim.settings.replySeconds;
    const offline = this.statusOf(jiqima, d.user).online === false;
    let timer;
    const answer = new Promise((resolve) => {
      this.closeWaiters.set(key, resolve);
      timer = setTimeout(() => {
        this.consoles.delete(key);
        this.changed();
        resolve({
          error: `no reply from the terminal within ${seconds} s${offline ? ' (it is offline)' : ''}; the console is taken off the list`,
        });
      }, seconds * 1000);
    });
    try {
      await this.sim.publishConsoleUp({ sid, skey: c.skey, close: 1, user: d.user });
      return await answer;
    } finally {
      clearTimeout(timer);
      this.closeWaiters.delete(key);
    }
  }

  // The package file is the request body; it is kept in memory and served at /pkg/NAME on the
  // API port, and the upgrade command names it.
  async upgrade(req, url) {
    const jiqima = url.searchParams.get('jiqima') ?? '';
    this.device(jiqima);
    const version = Number(url.searchParams.get('version'));
    if (!(version > 0)) throw new HttpError(400, 'the upgrade needs the version of the package (a number such as 9.9)');
    const bytes = await readBytes(req, 512 * 1024 * 1024);
    if (bytes.length === 0) throw new HttpError(400, 'the package file is empty');
    const file = url.searchParams.get('file') || 'package';
    const name = `upload-${++this.packageCount}-${file.replace(/[^A-Za-z0-9._-]/g, '_')}`;
    const pkg = await this.sim.addPackage({ name, base64: bytes.toString('base64') });
    this.upgrades.set(jiqima, {
      at: Date.now(),
      file,
      version,
      size: pkg.size,
      sha256: pkg.sha256,
      debianPackage: isDebianPackage(bytes),
    });
    return this.commandAndReply(jiqima, TYPE.upgrade, {
      code: 100040,
      fields: { url: pkg.https, sha256: pkg.sha256, size: pkg.size, version },
    });
  }

  // ---- Requests ---------------------------------------------------------------------------------

  // Answers the page's requests; resolves to false for the control interface's own routes.
  async handle(req, res) {
    if (refusedForeign(req, res)) return true;
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET' && this.pages[url.pathname]) {
      serveFile(res, join(this.webDir, this.pages[url.pathname]));
      return true;
    }
    if (req.method === 'GET' && this.vendor[url.pathname]) {
      serveFile(res, this.vendor[url.pathname]);
      return true;
    }
    if (req.method === 'GET' && url.pathname === '/api/events') {
      this.events(req, res);
      return true;
    }
    if (!url.pathname.startsWith('/api/')) return false;
    const { status, result } = await this.act(req, url);
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(result));
    return true;
  }

  // Runs the action of the request; resolves to the status and the JSON to answer with.
  async act(req, url) {
    const route = `${req.method} ${url.pathname}`;
    try {
      if (!Object.hasOwn(ACTIONS, route))
        throw new HttpError(404, `no such page action: ${req.method} ${url.pathname}`);
      return { status: 200, result: await this[ACTIONS[route]](req, url) };
    } catch (err) {
      if (!(err instanceof HttpError)) console.error(err);
      return { status: err.status ?? 500, result: { error: err.message } };
    }
  }

  close() {
    clearTimeout(this.changeTimer);
    this.changeTimer = null;
  }
}
