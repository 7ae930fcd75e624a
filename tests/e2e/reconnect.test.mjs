// The broker client's own reconnection against a broker of the test's own over WebSocket: its
// delay grows while the broker drops every connection just after accepting it, and starts again
// at 1 s only after a connection that held (subscribed, and a further request answered).
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCloudsim } from './lib/cloudsim.mjs';
import { killAll, scratchTerminal, startTerminal, waitUntil } from './lib/terminal.mjs';

afterEach(killAll);

// A broker on ws://127.0.0.1:port/mqtt that speaks just enough MQTT 3.1.1 for the terminal:
// CONNACK, SUBACK, PUBACK and PINGRESP. With `dropAfterConnack` it ends every connection the
// moment it has sent the CONNACK. Each accepted connection is recorded with its moment, and so is
// each that held (a QoS-1 publication acknowledged after a subscription granted).
async function startBroker({ dropAfterConnack }) {
  const accepted = [];
  const held = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n`,
    );
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    serve(socket);
  });

  // Server frames are unmasked single binary frames.
  const frame = (bytes) => {
    const head =
      bytes.length < 126
        ? Buffer.from([0x82, bytes.length])
        : Buffer.from([0x82, 126, bytes.length >> 8, bytes.length & 255]);
    return Buffer.concat([head, bytes]);
  };

  function serve(socket) {
    let frames = Buffer.alloc(0); // WebSocket bytes not yet a whole frame
    let stream = Buffer.alloc(0); // MQTT bytes not yet a whole packet
    let subscribed = false;
    const answer = (type, rest) => socket.write(frame(Buffer.from([type, rest.length, ...rest])));
    const takePacket = (header, body) => {
      switch (header >> 4) {
        case 1: // CONNECT
          accepted.push(Date.now());
          answer(0x20, [0, 0]);
          if (dropAfterConnack) socket.destroy();
          break;
        case 8: // SUBSCRIBE: granted at QoS 1
          answer(0x90, [body[0], body[1], 1]);
          subscribed = true;
          break;
        case 3: // PUBLISH
          if ((header & 0x06) !== 0) {
            const id = 2 + body.readUInt16BE(0);
            answer(0x40, [body[id], body[id + 1]]);
            if (subscribed && held.length < accepted.length) held.push(Date.now());
          }
          break;
        case 12: // PINGREQ
          answer(0xd0, []);
          break;
        case 14: // DISCONNECT
          socket.end();
          break;
      }
    };
    const readPackets = () => {
      for (;;) {
        let length = 0;
        let at = 1;
        for (let shift = 0; ; shift += 7, at++) {
          if (at >= stream.length) return;
          length |= (stream[at] & 0x7f) << shift;
          if ((stream[at] & 0x80) === 0) break;
        }
        if (stream.length < at + 1 + length) return;
        const header = stream[0];
        const body = stream.subarray(at + 1, at + 1 + length);
        stream = stream.subarray(at + 1 + length);
        takePacket(header, body);
      }
    };
    socket.on('data', (d) => {
      frames = Buffer.concat([frames, d]);
      for (;;) {
        if (frames.length < 2) return;
        let length = frames[1] & 0x7f;
        let at = 2;
        if (length === 126) {
          if (frames.length < 4) return;
          length = frames.readUInt16BE(2);
          at = 4;
        } else if (length === 127) {
          if (frames.length < 10) return;
          length = Number(frames.readBigUInt64BE(2));
          at = 10;
        }
        const mask = frames.subarray(at, at + 4);
        if (frames.length < at + 4 + length) return;
        const payload = Buffer.from(frames.subarray(at + 4, at + 4 + length));
        for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
        const opcode = frames[0] & 0x0f;
        frames = frames.subarray(at + 4 + length);
        if (opcode === 8) {
          socket.destroy();
          return;
        }
        if (opcode === 2 || opcode === 0) {
          stream = Buffer.concat([stream, payload]);
          readPackets();
        }
      }
    });
  }

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    accepted,
    held,
    // Ends every connection under way, as a network cut would.
    dropAll: () => {
      for (const s of sockets) s.destroy();
    },
    stop: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

let sim;
before(async () => {
  sim = await startCloudsim();
});
after(async () => {
  await sim?.stop();
});

// A terminal whose broker settings name `broker` (plain ws).
async function terminalOn(broker) {
  await sim.settings({
    mqtt: {
      mqtt_host: '127.0.0.1',
      mqtt_wsport: String(broker.port),
      mqtt_wssport: 'auto',
      mqtt_Topic: 'wol/',
      mqtt_sign: 'demo-sign-key',
      mqtt_username: '',
      mqtt_password: '',
    },
  });
  const t = scratchTerminal();
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo', mqtt_no_tls: true }));
  const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
  return { t, run };
}

const retryLine = /\[MQTT\] 客户端自动重连：(\d+) 秒后再试（([^）]*)）\n/g;
const retries = (run) => [...run.stderr.matchAll(retryLine)].map((m) => ({ seconds: Number(m[1]), why: m[2] }));

test('a broker that drops every connection just after CONNACK: the delays grow, and the log says why', async () => {
  const broker = await startBroker({ dropAfterConnack: true });
  const { t, run } = await terminalOn(broker);
  try {
    // Accepted at 0, then again after 1, 2, 4 and 8 s: 15 s for five connections.
    await waitUntil(
      () => retries(run).length >= 4 && broker.accepted.length >= 5,
      40000,
      () => `five connections; have:\n${run.stderr}`,
    );
    const seen = retries(run).slice(0, 4);
    assert.deepEqual(
      seen.map((r) => r.seconds),
      [1, 2, 4, 8],
      run.stderr,
    );
    assert.ok(
      seen.every((r) => r.why === '上次连接在订阅并得到往返应答前就断开，不算稳定连接，间隔不重置'),
      run.stderr,
    );
    // The broker saw the same: each gap at least the delay logged before it (a slow machine only
    // makes a gap longer).
    const gaps = broker.accepted.slice(1, 5).map((at, i) => at - broker.accepted[i]);
    gaps.forEach((gap, i) =>
      assert.ok(gap >= seen[i].seconds * 1000 - 50, `gaps ${gaps} for delays ${seen.map((r) => r.seconds)}`),
    );
  } finally {
    t.cleanup();
    await broker.stop();
  }
});

test('after a connection that held, a loss is retried after 1 s again', async () => {
  const broker = await startBroker({ dropAfterConnack: false });
  const { t, run } = await terminalOn(broker);
  try {
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    // Twice: the subscription granted and the online status acknowledged, then the connection cut.
    for (let cut = 1; cut <= 2; cut++) {
      await waitUntil(
        () => broker.held.length === cut,
        20000,
        () => `connection ${cut} to hold; have:\n${run.stderr}`,
      );
      broker.dropAll();
      await waitUntil(
        () => retries(run).length >= cut,
        20000,
        () => `retry ${cut}; have:\n${run.stderr}`,
      );
      assert.deepEqual(retries(run)[cut - 1], {
        seconds: 1,
        why: '上次连接已订阅并得到往返应答，间隔从 1 秒重新开始',
      });
      await waitUntil(
        () => broker.accepted.length === cut + 1,
        20000,
        () => `reconnection ${cut}; have:\n${run.stderr}`,
      );
    }
  } finally {
    t.cleanup();
    await broker.stop();
  }
});
