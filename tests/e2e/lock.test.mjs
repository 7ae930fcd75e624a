import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bindNoticeEnd, killAll, scratchTerminal, serviceLoopStarted, startTerminal } from './lib/terminal.mjs';
import { withCloudsim } from './lib/gateway.mjs';

afterEach(killAll);

const notice = (pid) =>
  `#### 已有终端实例在运行（pid=${pid}），本进程退出。\n#### 如确认没有其他实例，请先结束旧进程再启动。\n`;

test('a second copy waits 15 s in silence, then names the holder and ends with status 0', () =>
  withCloudsim({}, async (sim, t) => {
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

test('a waiting copy takes over when the holder ends, and a crashed holder blocks nothing', () =>
  withCloudsim({}, async (sim, t) => {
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

// A folder the terminal cannot write is no other running copy: it says why and fails at once,
// so a service manager shows the cause instead of a clean exit 15 s later.
test(
  'a program folder the terminal cannot write ends it at once with status 1, naming the folder',
  { skip: process.getuid() !== 0 && 'needs root to run as nobody' },
  async () => {
    const t = scratchTerminal();
    try {
      chmodSync(t.dir, 0o755);
      const began = Date.now();
      const run = await startTerminal(
        '/usr/bin/setpriv',
        ['--reuid=nobody', '--regid=nogroup', '--clear-groups', t.bin],
        { cwd: t.dir },
      ).exited;
      assert.equal(run.code, 1, `signal ${run.signal}; ${run.stdout} ${run.stderr}`);
      assert.ok(run.exitAt - began < 3000, `ended after ${run.exitAt - began} ms`);
      assert.match(
        run.stderr,
        new RegExp(
          `\\[Main\\] 启动失败：程序目录 ${t.dir} 不可写（open ${t.dir}/\\.wol_single\\.lock: Permission denied）`,
        ),
      );
      assert.doesNotMatch(run.stdout, /已有终端实例在运行/);
      assert.deepEqual(t.files(), ['wol-terminal']);
    } finally {
      t.cleanup();
    }
  },
);
