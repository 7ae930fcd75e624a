import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  bindNoticeEnd,
  killAll,
  scratchTerminal,
  serviceLoopStarted,
  startTerminal,
  stoppedAtEnd,
} from './lib/terminal.mjs';
import { withCloudsim } from './lib/gateway.mjs';

afterEach(killAll);

test('-v prints the version alone and touches no file', async () => {
  const t = scratchTerminal();
  try {
    for (const args of [['-v'], ['-u', '-b', '1.2.3.4', '--v'], ['-v=true', '-n'], ['-version'], ['--version', '-n']]) {
      const run = await startTerminal(t.bin, args, { cwd: t.dir }).exited;
      assert.equal(run.code, 0);
      assert.equal(run.stdout, 'wol terminal v2.1\n');
      assert.equal(run.stderr, '');
      assert.deepEqual(t.files(), ['wol-terminal']);
    }
  } finally {
    t.cleanup();
  }
});

test('command-line errors and help go to standard error with their statuses', async () => {
  const t = scratchTerminal();
  const cases = [
    { args: ['-h'], code: 0, first: 'wol terminal v2.1：网络唤醒终端' },
    { args: ['--help'], code: 0, first: 'wol terminal v2.1：网络唤醒终端' },
    { args: ['-x'], code: 2, first: 'flag provided but not defined: -x' },
    { args: ['-b'], code: 2, first: 'flag needs an argument: -b' },
    { args: ['-u=maybe'], code: 2, first: 'invalid boolean value "maybe" for -u: parse error' },
    { args: ['-p', '70000'], code: 2, first: 'invalid value "70000" for flag -p: not a port number (1-65535)' },
    { args: ['-p', 'discard'], code: 2, first: 'invalid value "discard" for flag -p: not a port number (1-65535)' },
  ];
  try {
    for (const c of cases) {
      const run = await startTerminal(t.bin, c.args, { cwd: t.dir }).exited;
      assert.equal(run.code, c.code, c.args.join(' '));
      assert.equal(run.stdout, '');
      const lines = run.stderr.split('\n');
      assert.equal(lines[0].startsWith(c.first), true, run.stderr);
      // A complaint comes first, then the usage text: what the program is, the heading, the options.
      const usage = c.code === 2 ? lines.slice(1) : lines;
      assert.match(usage[0], /^wol terminal v2\.1：/);
      assert.match(usage[1], /^Usage of /);
      assert.match(run.stderr, /  -b string\n    \t广播地址 \(default "255.255.255.255"\)\n/);
      assert.match(run.stderr, /  -h\t显示本帮助/);
      assert.match(run.stderr, /  -version\n    \t显示版本号/);
      assert.deepEqual(t.files(), ['wol-terminal']);
    }
  } finally {
    t.cleanup();
  }
});

test('with a service, SIGINT and SIGTERM after start-up end with status 0', () =>
  withCloudsim({}, async (sim, t) => {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo' }));
      const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
      await run.waitFor(bindNoticeEnd);
      assert.equal(readFileSync(join(t.dir, '.wol_single.lock'), 'utf8'), String(run.child.pid));
      await run.waitFor(serviceLoopStarted, 20000, 'stderr');
      run.child.kill(signal);
      await run.exited;
      assert.equal(run.code, 0, signal);
      assert.match(run.stderr, stoppedAtEnd);
    }
  }));

test('a machine code stored in config.json is kept', () =>
  withCloudsim({}, async (sim, t) => {
    writeFileSync(
      join(t.dir, 'config.json'),
      JSON.stringify({ api_base: sim.base(), USER: 'demo', jiqima: 'fixedcode' }),
    );
    const run = startTerminal(t.bin, [], { cwd: t.dir });
    await run.waitFor(bindNoticeEnd);
    assert.match(run.stdout, /####  当前绑定账号：demo  机器码：fixedcode\n/);
    assert.doesNotMatch(run.stdout, /未能读取/);
    await run.waitFor(serviceLoopStarted, 20000, 'stderr');
    run.child.kill('SIGINT');
    assert.equal((await run.exited).code, 0);
    const saved = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
    assert.equal(saved.jiqima, 'fixedcode');
    assert.equal(saved.user, 'demo', "keys in another case are written back in the table's case");
  }));
