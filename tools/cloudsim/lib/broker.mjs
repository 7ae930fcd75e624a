// The simulator's MQTT broker: MQTT 3.1.1 over WebSocket at /mqtt (plain and TLS on one port),
// announced in get_config_mqtt, and on request plain MQTT over TCP for a bridge from another
// broker. Every message, subscription, connection and disconnection goes into its log.
import createBroker from 'aedes';
import { WebSocketServer, createWebSocketStream } from 'ws';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { listenOn, pause, sniffingServer, stoppable } from './http.mjs';
import { Log } from './log.mjs';

export class Broker {
  // `onPublish(entry)` hears every message the broker passes, after it is logged.
  constructor({ settings, host, port, tls, onPublish }) {
    this.settings = settings;
    this.host = host;
    this.port = port; // 0 until it first listens
    this.tls = tls; // { cert, key } of the TLS listener
    this.log = new Log((m) => m.payload?.length ?? 0);
    this.retained = new Map(); // topic -> the last retained message's log entry
    this.stopListener = null;
    this.stopTcp = null;
    this.aedes = createBroker({
      authenticate: (client, username, password, done) => this.authenticate(username, password, done),
    });
    this.watch(onPublish);
    this.wsServer = new WebSocketServer({ noServer: true });
    this.wsServer.on('connection', (socket, req) => this.aedes.handle(createWebSocketStream(socket), req));
  }

  authenticate(username, password, done) {
    const want = this.settings.mqtt;
    if (!want.mqtt_username) return done(null, true);
    const okLogin = username === want.mqtt_username && String(password ?? '') === want.mqtt_password;
    if (!okLogin) {
      const err = new Error('bad user name or password');
      err.returnCode = 4;
      return done(err, false);
    }
    done(null, true);
  }

  watch(onPublish) {
    const log = this.log;
    this.aedes.on('publish', (packet, client) => {
      if (packet.topic.startsWith('$SYS')) return;
      const entry = {
        at: Date.now(),
        topic: packet.topic,
        payload: packet.payload.toString('utf8'),
        retain: packet.retain,
        qos: packet.qos,
        client: client ? client.id : null,
      };
      log.append(entry);
      if (packet.retain) this.retained.set(packet.topic, entry);
      onPublish(entry);
    });
    this.aedes.on('subscribe', (subs, client) => {
      for (const s of subs) log.append({ at: Date.now(), subscribe: s.topic, qos: s.qos, client: client.id });
    });
    this.aedes.on('client', (client) => log.append({ at: Date.now(), connect: client.id, clean: client.clean }));
    this.aedes.on('clientDisconnect', (client) => log.append({ at: Date.now(), disconnect: client.id }));
  }

  // The broker part of get_config_mqtt: "auto" ports are the one this broker listens on.
  announced() {
    const m = { ...this.settings.mqtt };
    for (const key of ['mqtt_wsport', 'mqtt_wssport']) if (m[key] === 'auto') m[key] = String(this.port);
    return m;
  }

  // Resolves once the broker has passed the message on.
  publish(topic, payload) {
    return new Promise((resolve) =>
      this.aedes.publish({ cmd: 'publish', topic, payload: Buffer.from(payload), qos: 1, retain: false }, resolve),
    );
  }

  onUpgrade(req, socket, head) {
    if (new URL(req.url, 'http://x').pathname !== '/mqtt') return socket.destroy();
    this.wsServer.handleUpgrade(req, socket, head, (ws) => this.wsServer.emit('connection', ws, req));
  }

  async start() {
    const plain = http.createServer((req, res) => {
      res.writeHead(404);
      res.end();
    });
    const tls = https.createServer(this.tls);
    const onUpgrade = (req, socket, head) => this.onUpgrade(req, socket, head);
    plain.on('upgrade', onUpgrade);
    tls.on('upgrade', onUpgrade);
    tls.on('tlsClientError', () => {});
    const listener = sniffingServer(plain, tls);
    this.stopListener = stoppable(listener, [tls]);
    // The same port again after a stop: a moment may pass before the old one is free. A port of our
    // own choosing lies below the range the kernel hands out to outgoing connections (32768 and up by
    // default): the broker takes the same port again after a stop, and an ephemeral one could by
    // then be the local end of somebody's connection; a taken one is swapped for another.
    const again = Boolean(this.port);
    for (let tries = 1; ; tries++) {
      try {
        await listenOn(listener, again ? this.port : 20000 + Math.floor(Math.random() * 12000), this.host);
        break;
      } catch (e) {
        if (e.code !== 'EADDRINUSE' || tries >= (again ? 50 : 100)) throw e;
        if (again) await pause(200);
      }
    }
    this.port = listener.address().port;
  }

  async stop() {
    if (!this.stopListener) return;
    await this.stopListener();
    this.stopListener = null;
  }

  // Plain MQTT over TCP on 127.0.0.1:`port` (0: any free port); resolves to the port. Not
  // announced in get_config_mqtt: the terminal only speaks ws/wss to the service's broker.
  async listenTcp(port) {
    const server = net.createServer(this.aedes.handle);
    this.stopTcp = stoppable(server);
    await listenOn(server, port, '127.0.0.1');
    return server.address().port;
  }

  async close() {
    await Promise.all([this.stop(), this.stopTcp?.()]);
    await new Promise((r) => this.aedes.close(r));
  }
}
