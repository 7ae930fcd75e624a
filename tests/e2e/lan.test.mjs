// The terminal on a PC with two LANs: three network namespaces made here, the terminal's with
// cloudsim on its loopback and two veth links to namespaces that each listen on UDP 9. The
// default 255.255.255.255:9 broadcast stays inside these namespaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCloudsim } from './lib/cloudsim.mjs';
import { commandAndReply, magicPacketFor, waitUntil } from './lib/gateway.mjs';
import { scratchTerminal, startTerminal } from './lib/terminal.mjs';

const canMakeNamespaces = process.getuid?.() === 0;
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A UDP listener on port 9 in `ns`. Its child prints "ready", then "<arrival ms> <hex>" for each
// datagram; `lines` holds the hex texts and `times` their arrival times, index for index.
function listenIn(ns) {
  const code = `const s=require('dgram').createSocket('udp4');s.on('message',m=>process.stdout.write(Date.now()+' '+m.toString('hex')+'\\n'));s.bind(9,'0.0.0.0',()=>process.stdout.write('ready\\n'));`;
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', code], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const l = { child, lines: [], times: [] };
  let rest = '';
  child.stdout.setEncoding('utf8').on('data', (d) => {
    const pieces = (rest + d).split('\n');
    rest = pieces.pop();
    for (const line of pieces.filter(Boolean)) {
      const [at, hex] = line.includes(' ') ? line.split(' ') : [undefined, line];
      l.lines.push(hex);
      l.times.push(Number(at));
    }
  });
  return l;
}

test(
  'with the default broadcast address the packets reach both LANs',
  { skip: !canMakeNamespaces && 'needs root' },
  async () => {
    const tag = String(process.pid % 10000);
    const term = `wol-term-${tag}`;
    const lans = [`wol-lan1-${tag}`, `wol-lan2-${tag}`];
    const listeners = [];
    let sim;
    const t = scratchTerminal();
    try {
      for (const ns of [term, ...lans]) {
        ip('netns', 'add', ns);
        ip('-n', ns, 'link', 'set', 'lo', 'up');
      }
      lans.forEach((lan, i) => {
        const a = `wt${i}-${tag}`;
        const b = `wl${i}-${tag}`;
        ip('link', 'add', a, 'netns', term, 'type', 'veth', 'peer', 'name', b, 'netns', lan);
        ip('-n', term, 'addr', 'add', `10.201.${i + 1}.1/24`, 'dev', a);
        ip('-n', lan, 'addr', 'add', `10.201.${i + 1}.2/24`, 'dev', b);
        ip('-n', term, 'link', 'set', a, 'up');
        ip('-n', lan, 'link', 'set', b, 'up');
      });
      // Like a PC on a real LAN, the terminal's host has a default route (via the first LAN).
      ip('-n', term, 'route', 'add', 'default', 'via', '10.201.1.2');

      for (const lan of lans) listeners.push(listenIn(lan));
      await waitUntil(async () => listeners.every((l) => l.lines.includes('ready')), 10000, 'listeners');

      sim = await startCloudsim({ netns: term });
      writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
      const run = startTerminal('ip', ['netns', 'exec', term, t.bin], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
      await run.waitFor(/\[MQTT\] 连接成功/, 20000, 'stderr');
      const jiqima = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8')).jiqima;
      await waitUntil(
        async () => JSON.parse((await sim.retained())[`wol/demo/Status/${jiqima}`]?.payload ?? '{}').status === 1,
        10000,
        'online',
      );

      const reply = await commandAndReply(sim, { code: 100001, mac: 'aa:bb:cc:dd:ee:01' });
      assert.equal(reply.reply.msg, '指令正确：远程开机指令已执行。');
      const want = magicPacketFor('aa:bb:cc:dd:ee:01').toString('hex');
      await waitUntil(
        async () => listeners.every((l) => l.lines.filter((x) => x === want).length >= 11),
        5000,
        'packets on both LANs',
      );
      // Each LAN gets the 11 packets sent from its own link; the first also the loopback's
      // unbound ones, which leave by the default route.
      assert.deepEqual(
        listeners.map((l) => l.lines.filter((x) => x === want).length),
        [22, 11],
      );
      // The links send side by side: every datagram of the wake leaves within 1.3 s of the first,
      // and each LAN has its first one within 50 ms of it.
      const arrivals = listeners.map((l) => l.times.filter((_, i) => l.lines[i] === want));
      const first = Math.min(...arrivals.flat());
      const spread = Math.max(...arrivals.flat()) - first;
      assert.deepEqual(
        arrivals.map((a) => a[0] - first <= 50),
        [true, true],
        `each LAN's first datagram came ${arrivals.map((a) => a[0] - first)} ms after the first`,
      );
      assert.ok(spread <= 1300, `the ${arrivals.flat().length} datagrams took ${spread} ms`);
      const report = (await sim.requests()).find((r) => r.endpoint === 'wake_result');
      assert.equal(report.body.ok, 1);
      run.child.kill('SIGINT');
      assert.equal((await run.exited).code, 0);
    } finally {
      t.cleanup();
      for (const l of listeners) l.child.kill();
      await sim?.stop();
      for (const ns of [term, ...lans]) {
        try {
          ip('netns', 'delete', ns);
        } catch {
          /* not made */
        }
      }
    }
  },
);
