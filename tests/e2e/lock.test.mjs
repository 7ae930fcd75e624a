import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bindNoticeEnd, killAll, serviceLoopStarted, startTerminal } from './lib/terminal.mjs';
import { withCloudsim } from './lib/gateway.mjs';

afterEach(killAll);

const notice = (pid) =>
  `#### 已有终端实例在运行（pid=${pid}），本进程退出。\n#### 如确认没有其他实例，请先结束旧进程再启动。\n`;

test('a second copy waits 15 s in silence, then names the holder and ends with status 0', () => withCloudsim({}, async (sim, t) => {
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
  const first = startTerminal(t.bin, [], { cwd: t.dir });
  await first.waitFor(bindNoticeEnd);
  const second = await startTerminal(t.bin, [], { cwd: t.dir }).exited;
  assert.equal(second.code, 0, `signal ${second.signal}; ${second.stdout} ${second.stderr}`);
  assert.ok(second.firstOutputAfterMs >= 15000, `spoke after ${second.firstOutputAfterMs} ms`);
  assert.equal(second.stdout, notice(first.child.pid));
  assert.equal(second.stderr, '');
  assert.equal(readFileSync(join(t.dir, '.wol_single.lock'), 'utf8'), String(first.child.pid));
  await first.waitFor(serviceLoopStarted, 20000, 'stderr');
  first.child.kill('SIGINT');
  assert.equal((await first.exited).code, 0);
}));

test('a waiting copy takes over when the holder ends, and a crashed holder blocks nothing', () => withCloudsim({}, async (sim, t) => {
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
  const first = startTerminal(t.bin, [], { cwd: t.dir });
  await first.waitFor(bindNoticeEnd);
  const second = startTerminal(t.bin, [], { cwd: t.dir });
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(second.stdout, '', 'still waiting for the lock');
  await first.waitFor(serviceLoopStarted, 20000, 'stderr');
  first.child.kill('SIGINT');
  await first.exited;
  await second.waitFor(bindNoticeEnd);
  assert.equal(readFileSync(join(t.dir, '.wol_single.lock'), 'utf8'), String(second.child.pid));

  second.child.kill('SIGKILL');
  await second.exited;
  const third = startTerminal(t.bin, [], { cwd: t.dir });
  await third.waitFor(bindNoticeEnd, 5000);
  assert.equal(readFileSync(join(t.dir, '.wol_single.lock'), 'utf8'), String(third.child.pid));
  await third.waitFor(serviceLoopStarted, 20000, 'stderr');
  third.child.kill('SIGINT');
  assert.equal((await third.exited).code, 0);
}));
