import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { bindNoticeEnd, killAll, scratchTerminal, startTerminal } from './lib/terminal.mjs';

afterEach(killAll);

test('-v prints the version alone and touches no file', async () => {
  const t = scratchTerminal();
  try {
    for (const args of [['-v'], ['-u', '-b', '1.2.3.4', '--v'], ['-v=true', '-n']]) {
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
    { args: ['-h'], code: 0, first: 'Usage of ' },
    { args: ['--help'], code: 0, first: 'Usage of ' },
    { args: ['-x'], code: 2, first: 'flag provided but not defined: -x' },
    { args: ['-b'], code: 2, first: 'flag needs an argument: -b' },
    { args: ['-u=maybe'], code: 2, first: 'invalid boolean value "maybe" for -u: parse error' },
  ];
  try {
    for (const c of cases) {
      const run = await startTerminal(t.bin, c.args, { cwd: t.dir }).exited;
      assert.equal(run.code, c.code, c.args.join(' '));
      assert.equal(run.stdout, '');
      const lines = run.stderr.split('\n');
      assert.equal(lines[0].startsWith(c.first), true, run.stderr);
      if (c.code === 2) assert.match(lines[1], /^Usage of /);
      assert.match(run.stderr, /  -b string\n    \t广播地址 \(default "255.255.255.255"\)\n/);
      assert.deepEqual(t.files(), ['wol-terminal']);
    }
  } finally {
    t.cleanup();
  }
});

test('a first start prints the host facts and the notices, writes no config, ends on SIGINT', async () => {
  const t = scratchTerminal();
  try {
    const run = startTerminal(t.bin, [], { cwd: t.dir, stdin: 'closed' });
    await run.waitFor(bindNoticeEnd);
    const lines = run.stdout.split('\n');
    assert.match(lines[0], /^操作系统： linux (amd64|386|arm64|arm)$/);
    assert.equal(lines[1], `设备名称： ${hostname()}`);
    assert.match(lines[2], /^系统信息： .+ \(.+\)$/);
    assert.match(lines[3], /^内存信息： 总内存：\d+ MB 已用内存：\d+ MB 可用内存：\d+ MB 内存使用率：\d+\.00%$/);
    assert.match(lines[4], /^CPU 信息： .* 逻辑核数： \d+ 使用率： \d+\.\d\d%$/);
    assert.equal(lines[5], `#### 提示：未能读取 config.json（open ${join(t.dir, 'config.json')}: No such file or directory），将按首次运行流程初始化。`);
    assert.equal(lines[6], '####  config.json 说明：');
    assert.match(lines[12], /^####  当前绑定账号：  机器码：[0-9a-f]{32}$/);
    assert.equal(run.stderr, '');
    assert.equal(readFileSync(join(t.dir, '.wol_single.lock'), 'utf8'), String(run.child.pid));

    run.child.kill('SIGINT');
    await run.exited;
    assert.equal(run.code, 0);
    assert.equal(existsSync(join(t.dir, 'config.json')), false);
    assert.deepEqual(t.files(), ['.wol_single.lock', 'wol-terminal']);
  } finally {
    t.cleanup();
  }
});

test('SIGTERM ends the service loop with status 0 too', async () => {
  const t = scratchTerminal();
  try {
    const run = startTerminal(t.bin, [], { cwd: t.dir });
    await run.waitFor(bindNoticeEnd);
    run.child.kill('SIGTERM');
    await run.exited;
    assert.equal(run.code, 0);
  } finally {
    t.cleanup();
  }
});

test('an unreadable config gives the first-run notice; a stored machine code is kept', async () => {
  const cases = [
    { content: '{"user":', notice: /^#### 提示：未能读取 config\.json（配置文件解析失败: .+），将按首次运行流程初始化。$/m },
    { content: '{"user":"alice","ssh_port":22}', notice: /^#### 提示：未能读取 config\.json（配置文件解析失败: json: cannot unmarshal number into field "ssh_port" of type string），将按首次运行流程初始化。$/m },
    { content: '{"USER":"alice","jiqima":"fixedcode"}', notice: null, bound: '####  当前绑定账号：alice  机器码：fixedcode' },
  ];
  for (const c of cases) {
    const t = scratchTerminal();
    try {
      writeFileSync(join(t.dir, 'config.json'), c.content);
      const run = startTerminal(t.bin, [], { cwd: t.dir });
      await run.waitFor(bindNoticeEnd);
      if (c.notice) {
        assert.match(run.stdout, c.notice);
        assert.match(run.stdout, /####  当前绑定账号：  机器码：[0-9a-f]{32}\n/);
      } else {
        assert.doesNotMatch(run.stdout, /未能读取/);
        assert.equal(run.stdout.includes(c.bound + '\n'), true, run.stdout);
      }
      run.child.kill('SIGINT');
      await run.exited;
      assert.equal(run.code, 0);
      assert.equal(readFileSync(join(t.dir, 'config.json'), 'utf8'), c.content, 'nothing is saved yet');
    } finally {
      t.cleanup();
    }
  }
});
