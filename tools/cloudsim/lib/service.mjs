// Stand-in for the cloud service: the HTTP API (plain and TLS on one port), the MQTT broker over
// WebSocket, and a control interface for tests and the demo with the web page at /. Each
// instance keeps its own accounts, devices, task lists, logs and faults.
//
//   const sim = new Cloudsim({ settings, port: 0 });
//   const ready = await sim.start(); // { api, broker, control, ca, base, brokerTcp }
//   ...
//   await sim.close();
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import https from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { handleApi } from './api.mjs';
import { Broker } from './broker.mjs';
import { ensureTestCertificates } from './certs.mjs';
import { publishCommand, publishConsoleUp } from './commands.mjs';
import { controlHandler } from './control.mjs';
import { answering, listenOn, sniffingServer, stoppable } from './http.mjs';
import { Log } from './log.mjs';
import { measuredPackage } from './packages.mjs';
import { WebPage } from './webpage.mjs';

const cloudsimDir = join(dirname(fileURLToPath(import.meta.url)), '..');

export const defaultSettings = {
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
    mqtt_host: '127.0.0.1',
    mqtt_wsport: 'auto',
    mqtt_wssport: 'auto',
    mqtt_Topic: 'wol/',
    mqtt_sign: 'demo-sign-key',
    mqtt_username: '',
    mqtt_password: '',
  },
  release: { zhongduanver: 2.1, zhongduandown: '', zhongduansha256: '', packages: [] },
  // How long an action of the web page waits for the terminal's reply.
  replySeconds: 20,
  // Api/task_done moves a daily or weekly task's next_run on to its next occurrence.
  tasksMoveOnDone: true,
};

export const defaultOptions = {
  host: '127.0.0.1', // the API's and the broker's address
  port: 0, // the API's port (0: any free port)
  brokerPort: 0,
  brokerTcpPort: undefined, // also plain MQTT over TCP on 127.0.0.1 at this port (0: any)
  controlPort: 0, // the control interface's port on 127.0.0.1 ...
  controlSocket: undefined, // ... or its Unix socket
  settings: {}, // merged over defaultSettings
  certs: join(cloudsimDir, 'certs'),
  base: '/index.php/v2/',
};

const pad = (n) => String(n).padStart(2, '0');
// Wall-clock text of the service's clock in the local zone, as the service writes next_run.
export function serverWallClock(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export class Cloudsim {
  constructor(options = {}) {
    this.options = { ...defaultOptions, ...options };
    this.settings = { ...defaultSettings, ...this.options.settings };
    this.devices = new Map(); // jiqima -> { user, secret, payload, payloadAt }
    this.tasks = new Map(); // jiqima -> Map(id -> the server's task record)
    // The machines each terminal wakes, as the account keeps them: jiqima -> Map(MAC in lower
    // case -> { name, mac, ip }), the IP address optional ('').
    this.machines = new Map();
    // Task acknowledgements, wake records, task results and update progress, as received.
    this.reports = new Log();
    this.requests = new Log((r) => r.raw?.length ?? 0);
    this.faults = [];
    this.packages = new Map(); // name -> { source, size, sha256 }
    this.seenNonces = new Set();
    this.lastCommandTime = 0;
    this.lastCredentialTimes = new Map(); // "jiqima type" -> the last single-use credential's time
  }

  nowSeconds() {
    return Math.floor(Date.now() / 1000) + this.settings.clockOffsetSeconds;
  }

  lastDevice() {
    return [...this.devices.keys()].at(-1);
  }

  tasksOf(jiqima) {
    if (!this.tasks.has(jiqima)) this.tasks.set(jiqima, new Map());
    return this.tasks.get(jiqima);
  }

  machinesOf(jiqima) {
    if (!this.machines.has(jiqima)) this.machines.set(jiqima, new Map());
    return this.machines.get(jiqima);
  }

  // A task record from a test's description: `dueIn` seconds from the service's now fills
  // next_run (and next_run_ts with `withTs`); anything given explicitly wins.
  serverTask(spec) {
    const { dueIn, withTs, ...fields } = spec;
    const task = {
      id: 0,
      mac: '',
      showname: '',
      type: 'once',
      run_time: '',
      week_days: '',
      exec_time: '',
      next_run: '',
      ack_token: randomBytes(8).toString('hex'),
      status: 1,
    };
    if (dueIn !== undefined) {
      const at = this.nowSeconds() + dueIn;
      task.next_run = serverWallClock(at);
      task.exec_time = task.next_run;
      if (withTs) task.next_run_ts = at;
    }
    return { ...task, ...fields };
  }

  serverWallClock(unixSeconds) {
    return serverWallClock(unixSeconds);
  }

  topicBase() {
    return this.settings.mqtt.mqtt_Topic;
  }

  publishCommand(req) {
    return publishCommand(this, req);
  }

  publishConsoleUp(req) {
    return publishConsoleUp(this, req);
  }

  // Registers a release package ({ name, path } | { name, base64 } | { name, generate }), served
  // at /pkg/NAME on the API port; resolves to { http, https, sha256, size }.
  async addPackage(body) {
    const pkg = await measuredPackage(body);
    this.packages.set(body.name, pkg);
    const path = `/pkg/${encodeURIComponent(body.name)}`;
    const { host } = this.options;
    const port = this.apiServer.address().port;
    return {
      http: `http://${host}:${port}${path}`,
      https: `https://${host}:${port}${path}`,
      sha256: pkg.sha256,
      size: pkg.size,
    };
  }

  // Listens on the API, broker and control ports; resolves to the ready line's facts.
  async start() {
    const { host, port, base } = this.options;
    const certs = ensureTestCertificates(this.options.certs);
    const tls = { cert: readFileSync(certs.cert), key: readFileSync(certs.key) };
    this.broker = new Broker({
      settings: this.settings,
      host,
      port: this.options.brokerPort,
      tls,
      onPublish: (entry) => this.page.published(entry),
    });
    this.page = new WebPage(this, {
      webDir: join(cloudsimDir, 'web'),
      require: createRequire(join(cloudsimDir, 'package.json')),
    });

    const plainApi = http.createServer(answering((req, res) => handleApi(this, req, res, 'http')));
    const tlsApi = https.createServer(
      tls,
      answering((req, res) => handleApi(this, req, res, 'https')),
    );
    tlsApi.on('tlsClientError', () => {});
    this.apiServer = sniffingServer(plainApi, tlsApi);
    this.control = http.createServer(controlHandler(this));
    this.stopServers = [stoppable(this.apiServer, [tlsApi]), stoppable(this.control)];

    await listenOn(this.apiServer, port, host);
    await this.broker.start();
    const brokerTcp =
      this.options.brokerTcpPort === undefined ? undefined : await this.broker.listenTcp(this.options.brokerTcpPort);
    const { controlSocket } = this.options;
    if (controlSocket) await listenOn(this.control, controlSocket);
    else await listenOn(this.control, this.options.controlPort, '127.0.0.1');
    return {
      api: this.apiServer.address().port,
      broker: this.broker.port,
      control: controlSocket ?? this.control.address().port,
      ca: certs.ca,
      base,
      brokerTcp,
    };
  }

  // Stops listening and ends every connection.
  async close() {
    this.page.close();
    await Promise.all([...this.stopServers.map((stop) => stop()), this.broker.close()]);
  }
}
