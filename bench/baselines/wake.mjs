// Subscribe-and-wake as a short script would do it, the yardstick bench/run.sh holds the terminal
// against: the Node mqtt package over WebSocket (TLS), the account's command topic, eleven magic
// packets 100 ms apart for a wake command and a reply after them. No signature checks.
//   node wake.mjs BROKER_PORT UDP_PORT CA_FILE
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import mqtt from 'mqtt';

const [brokerPort, udpPort, caFile] = process.argv.slice(2);
const topic = 'wol/demo';
const udp = dgram.createSocket('udp4');
const client = mqtt.connect(`wss://127.0.0.1:${brokerPort}/mqtt`, { clientId: 'bench-node', ca: readFileSync(caFile) });

const reply = (cmd, msg) =>
  client.publish(`${topic}/Re`, JSON.stringify({ user: 'demo', code: 0, type: cmd.type, msg }), { qos: 1 });

function wake(cmd) {
  const mac = Buffer.from(cmd.mac.replace(/[:-]/g, ''), 'hex');
  const packet = Buffer.concat([Buffer.alloc(6, 0xff), ...Array(16).fill(mac)]);
  const start = performance.now();
  for (let i = 0; i < 11; i++) {
    setTimeout(
      () => {
        udp.send(packet, Number(udpPort), '127.0.0.1');
        if (i === 10) reply(cmd, 'woken');
      },
      start + i * 100 - performance.now(),
    );
  }
}

client.on('connect', () => client.subscribe(topic, { qos: 1 }, () => console.log('subscribed')));
client.on('message', (_topic, payload) => {
  const cmd = JSON.parse(payload);
  if (cmd.code !== 100001) return;
  if (!cmd.mac) reply(cmd, 'no MAC');
  else wake(cmd);
});
