// A small scripted MQTT broker over WebSocket (ws://127.0.0.1, an ephemeral port) that misbehaves
// on purpose, one way per mode, so that tests can put the real terminal in front of a broker that
// is not friendly. The WebSocket and MQTT framing are written out here (not taken from a library)
// so that a mode can break them: an unknown opcode, an odd close code, an extension nobody asked
// for, a handshake never answered.
//
//   const broker = await startHostileBroker({ mode: 'deaf-after-suback' });
//   sim.settings({ mqtt: broker.mqttSettings(sim) }); // the terminal connects here
//   ... broker.connections, broker.received, broker.sent ...
//   await broker.close();
//
// Modes (what happens once the terminal has connected; every other packet gets a broker's
// usual answer):
//   friendly             CONNACK, SUBACK, PUBACK, PINGRESP
//   silent-after-connack CONNACK, then no answer to anything (the socket is still read)
//   never-suback         no SUBACK (everything else answered)
//   deaf-after-suback    SUBACK of the first subscription, then the socket is not read again
//   flood                after the first SUBACK the socket is not read again, and `floodCount`
//                        small QoS-1 PUBLISH packets go out on the subscribed topic (after
//                        `floodAfterMs`), as fast as TCP takes them (many packets to a frame)
//   malformed            after the first SUBACK, a packet of a reserved type
//   close-code           after the first SUBACK, a WebSocket close with code 4321, reason "odd"
//   unknown-opcode       after the first SUBACK, a WebSocket frame with the reserved opcode 3
//   extension            the 101 answer names permessage-deflate, which the request did not offer
//   no-handshake-answer  the upgrade request is read, then the connection closed unanswered
import { createHash } from 'node:crypto';
import net from 'node:net';

const acceptKey = (key) =>
  createHash('sha1')
    .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');

export const packetTypes = {
  1: 'CONNECT',
  3: 'PUBLISH',
  4: 'PUBACK',
  8: 'SUBSCRIBE',
  10: 'UNSUBSCRIBE',
  12: 'PINGREQ',
  14: 'DISCONNECT',
};

// One server frame (servers do not mask): FIN set, `opcode`, the payload.
function frame(opcode, payload = Buffer.alloc(0)) {
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([0x80 | opcode, n]);
  } else if (n < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(n, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

function remainingLength(n) {
  const out = [];
  do {
    let byte = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) byte |= 0x80;
    out.push(byte);
  } while (n > 0);
  return Buffer.from(out);
}

const mqttPacket = (header, body) => Buffer.concat([Buffer.from([header]), remainingLength(body.length), body]);

// A QoS-1 PUBLISH of `payload` on `topic` with packet id `id`.
export function publishPacket(topic, payload, id) {
  const t = Buffer.from(topic);
  const body = Buffer.alloc(2 + t.length + 2);
  body.writeUInt16BE(t.length, 0);
  t.copy(body, 2);
  body.writeUInt16BE(id, 2 + t.length);
  return mqttPacket(0x32, Buffer.concat([body, Buffer.from(payload)]));
}

// `floodCount` and `floodAfterMs` (the pause between the SUBACK and the flood) shape the flood.
export async function startHostileBroker({ mode = 'friendly', floodCount = 2_000_000, floodAfterMs = 0 } = {}) {
  const sockets = new Set();
  const broker = {
    mode,
    connections: 0,
    // Every MQTT packet the terminal sent, as { at, type } (type by name), over all connections.
    received: [],
    // PUBLISH packets the flood has handed to TCP so far.
    flooded: 0,
  };

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    broker.connections += 1;
    serve(socket);
  });

  function serve(socket) {
    let head = Buffer.alloc(0);
    let upgraded = false;
    let frames = Buffer.alloc(0);
    let stream = Buffer.alloc(0);
    let subscribed = false;

    const sendFrame = (opcode, payload) => socket.write(frame(opcode, payload));
    const sendMqtt = (bytes) => sendFrame(2, bytes);

    const onHttp = () => {
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const request = head.subarray(0, end).toString('latin1');
      const rest = head.subarray(end + 4);
      if (mode === 'no-handshake-answer') {
        socket.destroy();
        return;
      }
      const key = /^sec-websocket-key:\s*(.*)$/im.exec(request)?.[1]?.trim() ?? '';
      const lines = [
        'HTTP/1.1 101 Switching Protocols',
        'Upgrade: websocket',
        'Connection: Upgrade',
        `Sec-WebSocket-Accept: ${acceptKey(key)}`,
        'Sec-WebSocket-Protocol: mqtt',
      ];
      if (mode === 'extension') lines.push('Sec-WebSocket-Extensions: permessage-deflate');
      socket.write(lines.join('\r\n') + '\r\n\r\n');
      upgraded = true;
      if (rest.length) onFrames(rest);
    };

    // Client frames are masked; data frames (and their continuations) make one byte stream.
    const onFrames = (bytes) => {
      frames = Buffer.concat([frames, bytes]);
      for (;;) {
        if (frames.length < 2) return;
        const opcode = frames[0] & 0x0f;
        let len = frames[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (frames.length < 4) return;
          len = frames.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (frames.length < 10) return;
          len = Number(frames.readBigUInt64BE(2));
          at = 10;
        }
        const masked = (frames[1] & 0x80) !== 0;
        const mask = masked ? frames.subarray(at, at + 4) : null;
        if (masked) at += 4;
        if (frames.length < at + len) return;
        const payload = Buffer.from(frames.subarray(at, at + len));
        if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
        frames = frames.subarray(at + len);
        if (opcode === 0x8) {
          socket.end(frame(0x8, payload.subarray(0, 2)));
          return;
        }
        if (opcode === 0x9) sendFrame(0xa, payload);
        if (opcode === 0x0 || opcode === 0x2) onStream(payload);
      }
    };

    const onStream = (bytes) => {
      stream = Buffer.concat([stream, bytes]);
      for (;;) {
        if (stream.length < 2) return;
        let len = 0;
        let mult = 1;
        let at = 1;
        for (;;) {
          if (at >= stream.length) return;
          const b = stream[at++];
          len += (b & 0x7f) * mult;
          mult *= 128;
          if ((b & 0x80) === 0) break;
        }
        if (stream.length < at + len) return;
        const type = stream[0] >> 4;
        const flags = stream[0] & 0x0f;
        const body = Buffer.from(stream.subarray(at, at + len));
        stream = stream.subarray(at + len);
        broker.received.push({ at: Date.now(), type: packetTypes[type] ?? String(type) });
        onPacket(type, flags, body);
      }
    };

    const onPacket = (type, flags, body) => {
      if (mode === 'silent-after-connack' && type !== 1) return;
      switch (type) {
        case 1: // CONNECT
          sendMqtt(Buffer.from([0x20, 0x02, 0x00, 0x00]));
          break;
        case 3: // PUBLISH: QoS 1 is acknowledged by its packet id
          if (((flags >> 1) & 3) === 1) {
            const topicLength = body.readUInt16BE(0);
            sendMqtt(Buffer.concat([Buffer.from([0x40, 0x02]), body.subarray(2 + topicLength, 4 + topicLength)]));
          }
          break;
        case 8: // SUBSCRIBE
          if (mode === 'never-suback') break;
          sendMqtt(Buffer.from([0x90, 0x03, body[0], body[1], 0x01]));
          if (!subscribed) {
            subscribed = true;
            afterFirstSuback(body.subarray(4, 4 + body.readUInt16BE(2)).toString());
          }
          break;
        case 12: // PINGREQ
          sendMqtt(Buffer.from([0xd0, 0x00]));
          break;
        default:
          break;
      }
    };

    const afterFirstSuback = (topic) => {
      switch (mode) {
        case 'deaf-after-suback':
          socket.pause();
          break;
        case 'flood':
          socket.pause();
          setTimeout(() => flood(topic), floodAfterMs);
          break;
        case 'malformed':
          sendMqtt(Buffer.from([0xf0, 0x00]));
          break;
        case 'close-code': {
          const payload = Buffer.concat([Buffer.from([0x10, 0xe1]), Buffer.from('odd')]); // 4321
          sendFrame(0x8, payload);
          break;
        }
        case 'unknown-opcode':
          sendFrame(0x3, Buffer.from('?'));
          break;
        default:
          break;
      }
    };

    // As fast as TCP takes it: a frame of many packets at a time, waiting for 'drain' whenever the
    // socket's buffer is full (a terminal that stops reading stops the flood there).
    const flood = async (topic) => {
      const perFrame = 1000;
      let id = 0;
      while (broker.flooded < floodCount && !socket.destroyed) {
        const n = Math.min(perFrame, floodCount - broker.flooded);
        const packets = [];
        for (let i = 0; i < n; i++) {
          id = id === 65535 ? 1 : id + 1;
          packets.push(publishPacket(topic, 'x', id));
        }
        broker.flooded += n;
        if (!sendMqtt(Buffer.concat(packets))) {
          await new Promise((r) => {
            socket.once('drain', r);
            socket.once('close', r);
          });
        }
      }
    };

    socket.on('data', (bytes) => {
      if (upgraded) {
        onFrames(bytes);
      } else {
        head = Buffer.concat([head, bytes]);
        onHttp();
      }
    });
  }

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  broker.port = server.address().port;
  broker.url = `ws://127.0.0.1:${broker.port}/mqtt`;
  // The broker part of cloudsim's settings that sends a terminal (with mqtt_no_tls) here.
  broker.mqttSettings = (base = {}) => ({
    mqtt_host: '127.0.0.1',
    mqtt_wsport: String(broker.port),
    mqtt_wssport: String(broker.port),
    mqtt_Topic: 'wol/',
    mqtt_sign: 'demo-sign-key',
    mqtt_username: '',
    mqtt_password: '',
    ...base,
  });
  // The packets of `type` (a name) received so far.
  broker.count = (type) => broker.received.filter((p) => p.type === type).length;
  broker.close = async () => {
    for (const s of sockets) s.destroy();
    await new Promise((r) => server.close(r));
  };
  return broker;
}
