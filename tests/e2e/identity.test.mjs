// Runs the terminal inside a network namespace of its own, whose only interface is a loopback
// that is down: no interface can give a machine code.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { killAll, logStamp, scratchTerminal, startTerminal } from './lib/terminal.mjs';

afterEach(killAll);

function canMakeNamespaces() {
  if (process.getuid?.() !== 0) return false;
  try {
    execFileSync('ip', ['-V'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test(
  'without a usable network interface the terminal cannot make its identity and ends with status 1',
  { skip: !canMakeNamespaces() && 'needs root and iproute2' },
  async () => {
    const ns = `wol-noif-${process.pid}`;
    const t = scratchTerminal();
    execFileSync('ip', ['netns', 'add', ns]);
    try {
      const run = await startTerminal('ip', ['netns', 'exec', ns, t.bin], { cwd: t.dir }).exited;
      assert.equal(run.code, 1);
      assert.match(run.stdout, /^操作系统： /);
      assert.match(run.stdout, /将按首次运行流程初始化。\n$/, 'nothing is printed after the identity fails');
      const want = [
        '[Main] 初始化中止：生成机器码失败: 未找到可用网卡（已跳过环回与虚拟网卡）',
        '[Main] 机器码是终端唯一身份标识，生成不了就无法与服务端通信。',
        '[Main] 请检查网卡是否正常、或手工在 config.json 填写 jiqima 后重试。',
      ];
      assert.match(
        run.stderr,
        new RegExp('^' + want.map((l) => logStamp + l.replace(/[[\]().]/g, '\\$&') + '\n').join('') + '$'),
      );

      // A machine code written into config.json by hand avoids the derivation; start-up goes on
      // to enrolment, which has no network here.
      writeFileSync(
        join(t.dir, 'config.json'),
        '{"jiqima":"handmade","user":"demo","api_base":"http://127.0.0.1:9/index.php/v2/"}',
      );
      const fixed = await startTerminal('ip', ['netns', 'exec', ns, t.bin], { cwd: t.dir }).exited;
      assert.equal(fixed.code, 1);
      assert.doesNotMatch(fixed.stderr, /初始化中止/);
      assert.match(
        fixed.stderr,
        /\[Main\] 初始化失败: 获取服务器配置失败: 请求 http:\/\/127\.0\.0\.1:9\/index\.php\/v2\/Api\/get_config_mqtt 失败: /,
      );
    } finally {
      execFileSync('ip', ['netns', 'delete', ns]);
      t.cleanup();
    }
  },
);
