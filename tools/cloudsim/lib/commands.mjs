// Commands as the service sends them on the broker, and console sessions as the web page sees
// them (up messages it sends, down messages it reads).
import { randomBytes } from 'node:crypto';
import { hmacHex } from './envelope.mjs';

const CREDENTIAL_TYPES = {
  100001: 'Start_Device',
  100002: 'Upload_Device_Msg',
  100010: 'Ssh_Session',
  100020: 'Task_Sync',
  100021: 'Task_Delete',
  100040: 'Terminal_Update',
};
const COMMAND_NAMES = {
  100001: '远程开机',
  100002: '上传设备信息',
  100010: 'SSH控制台',
  100020: '定时任务',
  100021: '删除定时任务',
  100040: '终端升级',
};
// The console-open command's own fields; the password and the private key are left out when empty.
const SSH_FIELDS = ['sid', 'ssh_user', 'ssh_pass', 'ssh_privkey', 'ssh_key', 'cols', 'rows'];
const SSH_DEFAULTS = { sid: '', ssh_user: '', ssh_key: '', cols: 0, rows: 0 };

// The terminal takes an upgrade command's server credential once (the credential covers the
// type, the account, the target and the server time in seconds), so the service never gives
// two upgrades for one terminal the same second: a second one within the second goes a second
// ahead. Other credentials, and a time offset a test asks for, are left as they are.
const SINGLE_USE = new Set(['Terminal_Update']);
function credentialTime(sim, jiqima, credType, offset) {
  const now = sim.nowSeconds();
  if (offset !== undefined) return now + offset;
  if (!SINGLE_USE.has(credType)) return now;
  const key = `${jiqima} ${credType}`;
  // Only just past one given moments ago: a service clock set back since (the clockOffsetSeconds
  // setting) starts again from its own now.
  const last = sim.lastCredentialTimes.get(key);
  const time = last !== undefined && last >= now && last - now < 60 ? last + 1 : now;
  sim.lastCredentialTimes.set(key, time);
  return time;
}

// A command as the service sends it: user signature with the account's mqtt_sign, server
// credential with the device's secret. Any field can be overridden to make a bad one.
export function buildCommand(sim, req) {
  // The last registered device signs unless `device` names one; `jiqima` and `user` may name
  // another target or sender.
  const deviceId = req.device ?? sim.lastDevice();
  const device = sim.devices.get(deviceId);
  const jiqima = req.jiqima ?? deviceId;
  const user = req.user ?? device?.user ?? '';
  const code = req.code ?? 100001;
  const sign = sim.settings.mqtt.mqtt_sign;
  // Each command's time is its own (the terminal carries out one signed command once), even for
  // commands built in the same millisecond.
  sim.lastCommandTime = Math.max(Date.now(), sim.lastCommandTime + 1);
  const time = sim.lastCommandTime + (req.timeOffsetMs ?? 0);
  const credType = CREDENTIAL_TYPES[code] ?? 'Unknown';
  const serverTime = credentialTime(sim, jiqima, credType, req.serverTimeOffset);
  const mac = req.mac ?? '';
  const credMessage =
    `${credType}|${device?.user ?? user}|${jiqima}` +
    (code === 100001 && mac ? `|${mac.toLowerCase()}` : '') +
    `|${serverTime}`;
  const cmd = {
    code,
    type: COMMAND_NAMES[code] ?? 'unknown',
    jiqima,
    user,
    time,
    mac,
    sign_v2: hmacHex(`${user}_${sign}_${time}`, sign),
    servercode: {
      code: 200,
      msg: 'ok',
      server_token_v2: device?.secret ? hmacHex(credMessage, device.secret) : '',
      server_time: serverTime,
    },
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

// Task commands change the service's own list first, as the service does before it sends them:
// the list of the command's target (as buildCommand names it), so that a command for one of
// several devices leaves the others' lists alone.
function taskCommandFields(sim, req) {
  const jiqima = req.jiqima ?? req.device ?? sim.lastDevice();
  if (req.code === 100020 && req.task) {
    const task = sim.serverTask(req.task);
    sim.tasksOf(jiqima).set(task.id, task);
    const { status, ...object } = task;
    return { task: { ...object, enabled: status === 1 }, ack_token: task.ack_token };
  }
  if (req.code === 100021 && req.taskId !== undefined) {
    sim.tasksOf(jiqima).delete(req.taskId);
    return { task_id: req.taskId, ack_token: randomBytes(8).toString('hex') };
  }
  return {};
}

// POST /command: resolves to { topic, command } once the broker has passed it on.
export async function publishCommand(sim, req) {
  const cmd = buildCommand(sim, { ...req, fields: { ...taskCommandFields(sim, req), ...(req.fields ?? {}) } });
  const payload = req.rawPayload ?? JSON.stringify(cmd);
  const topic = sim.settings.mqtt.mqtt_Topic + (req.topicUser ?? cmd.user);
  await sim.broker.publish(topic, payload);
  return { topic, command: cmd };
}

// The session's topics: the command topic of the account (the last registered device's unless
// `user` names another) followed by "/Ssh/<sid>/Up" or "/Down".
function consoleTopic(sim, sid, direction, user) {
  return `${sim.settings.mqtt.mqtt_Topic}${user ?? sim.devices.get(sim.lastDevice())?.user ?? ''}/Ssh/${sid}/${direction}`;
}

// One up message as the web page sends it: `data` is plain text (sent in Base64), `dataB64` is
// sent as given, `raw` replaces the whole payload.
export async function publishConsoleUp(sim, req) {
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
  const topic = consoleTopic(sim, sid, 'Up', user);
  await sim.broker.publish(topic, payload);
  return { topic, payload };
}

const DOWN_KINDS = [
  ['opened', (m) => m.opened === true],
  ['prompt', (m) => 'prompt' in m],
  ['output', (m) => 'ch' in m],
  ['closed', (m) => m.closed === true],
];

// The session's down messages in arrival order, each with its kind; an output's `data` is the
// decoded text and `dataB64` the Base64 as sent. A payload that is not a JSON object is kind
// "invalid"; `payload` always holds the text as published.
export function consoleDown(sim, sid, user) {
  const topic = consoleTopic(sim, sid, 'Down', user);
  return sim.broker.log.entries
    .filter((m) => m.topic === topic)
    .map(({ at, payload }) => {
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
