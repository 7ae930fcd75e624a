// The protocol probe runs against the build's service host, which the builds with the tests take
// from WOL_TEST_SERVICE_HOST: here the simulator of this file, on a port of its own. The
// scenarios share it and run one after another.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { startCloudsim } from './lib/cloudsim.mjs';
import { bindNoticeEnd, killAll, literal, logStamp, scratchTerminal, startTerminal } from './lib/terminal.mjs';

afterEach(killAll);

let sim, httpsBase, httpBase;
before(async () => {
  sim = await startCloudsim();
  process.env.WOL_TEST_SERVICE_HOST = `127.0.0.1:${sim.port}`;
  httpsBase = sim.base('https');
  httpBase = sim.base('http');
});
after(async () => {
  await sim.stop();
});

const probeLines = (stderr) =>
  stderr
    .split('\n')
    .filter((l) => l.includes('[协议探测]'))
    .map((l) => l.slice(20));

// Starts a terminal with the config and environment, waits until enrolment has used the base
// (the version check line), and returns
// the run (killed afterwards).
async function startUntilBase(config, env = {}) {
  const t = scratchTerminal();
  writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ user: 'demo', ...config }));
  const run = startTerminal(t.bin, [], { cwd: t.dir, env });
  try {
    await run.waitFor(/云端接口地址： [^]*【检查更新】/);
  } finally {
    t.cleanup();
  }
  return run;
}

// The account, the bind code and the issued secret travel over the chosen scheme, so plain HTTP
// is tried only when HTTPS could not be reached at all: a certificate that fails verification
// keeps HTTPS (with the way out in the log), and so does a configuration for which HTTPS has
// worked before. An answer over trusted HTTPS that is not the API still lets HTTP be tried.
test('the probe falls back to HTTP only when HTTPS was never reached', async (ctx) => {
  const https = '[协议探测] https 不可用：';
  const cases = [
    {
      name: 'an untrusted certificate keeps HTTPS and names SSL_CERT_FILE',
      env: {},
      lines: [
        `${https}证书不受信任（自签或域名不匹配）`,
        `[协议探测] 服务器的 HTTPS 证书未通过校验，不回退 http（否则账号、绑定码与终端密钥将明文传输），暂用 ${httpsBase}，稍后重试`,
      ],
      base: httpsBase,
      enrols: false,
    },
    {
      name: 'a trusted answer that is not the API lets HTTP be tried',
      fault: { html: '<html>login</html>' },
      lines: [
        `${https}响应不是 JSON（可能被劫持）`,
        '[协议探测] 服务器未提供可用 HTTPS，已回退 http（指令签名仍生效）',
      ],
      base: httpBase,
      enrols: true,
    },
    {
      name: 'once HTTPS has worked, no fallback',
      config: { api_scheme: 'https' },
      fault: { html: '<html>login</html>' },
      lines: [
        `${https}响应不是 JSON（可能被劫持）`,
        `[协议探测] 此前 HTTPS 已可用（config.json 的 api_scheme），不回退 http，暂用 ${httpsBase}，稍后重试`,
      ],
      base: httpsBase,
      enrols: true,
    },
    {
      name: 'HTTPS that works is kept in config.json',
      lines: ['[协议探测] 使用 HTTPS'],
      base: httpsBase,
      enrols: true,
      saved: 'https',
    },
  ];
  for (const c of cases) {
    await ctx.test(c.name, async () => {
      const t = scratchTerminal();
      try {
        writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ user: 'demo', ...c.config }));
        if (c.fault) await sim.fault({ endpoint: 'get_config_appver', ...c.fault, times: 1 });
        const run = startTerminal(t.bin, [], { cwd: t.dir, env: c.env ?? { SSL_CERT_FILE: sim.ca } });
        await run.waitFor(new RegExp(`云端接口地址： ${literal(c.base)}\n`));
        if (c.enrols) {
          await run.waitFor(bindNoticeEnd);
          run.child.kill('SIGINT');
        }
        await run.exited;
        assert.deepEqual(probeLines(run.stderr), c.lines, run.stderr);
        if (!c.enrols) {
          assert.equal(run.code, 1);
          assert.match(
            run.stderr,
            /\n {4}→ 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，\n {6}或者为站点配置受信任的证书。\n/,
          );
          assert.match(
            run.stderr,
            new RegExp(
              `\\[Main\\] 初始化失败: 获取服务器配置失败: 请求 ${literal(httpsBase)}Api/get_config_mqtt 失败: .*SSL certificate problem[^]*→ 解决办法：设置环境变量 SSL_CERT_FILE`,
            ),
          );
        }
        if (c.saved) assert.equal(JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8')).api_scheme, c.saved);
      } finally {
        t.cleanup();
      }
    });
  }
});

test('trusted HTTPS is used; api_base and auto_scheme false skip the probe', async () => {
  const trusted = await startUntilBase({}, { SSL_CERT_FILE: sim.ca });
  assert.deepEqual(probeLines(trusted.stderr), ['[协议探测] 使用 HTTPS']);
  assert.match(trusted.stdout, new RegExp(`云端接口地址： ${httpsBase.replace(/\./g, '\\.')}\n【检查更新】`));

  const fixed = await startUntilBase({ api_base: httpBase, auto_scheme: true });
  assert.deepEqual(probeLines(fixed.stderr), []);
  assert.match(fixed.stdout, new RegExp(`云端接口地址： ${httpBase.replace(/\./g, '\\.')}\n`));

  const off = await startUntilBase({ auto_scheme: false }, { SSL_CERT_FILE: sim.ca });
  assert.deepEqual(probeLines(off.stderr), []);
  assert.match(off.stdout, new RegExp(`云端接口地址： ${httpsBase.replace(/\./g, '\\.')}\n【检查更新】`));
});

test('answers that are not the API fail the probe with their reasons', async () => {
  const big = JSON.stringify({ code: 200, pad: 'x'.repeat(70000) });
  const cases = [
    { fault: { html: '<html>login</html>' }, reason: '响应不是 JSON（可能被劫持）' },
    {
      fault: { redirect: { status: 302, location: 'http://127.0.0.1:1/portal' } },
      reason: '被重定向到 http://127.0.0.1:1/portal',
    },
    { fault: { json: { status: 1 } }, reason: 'JSON 缺少 code 字段' },
    { fault: { status: 503, json: { code: 503 } }, reason: 'HTTP 503' },
    { fault: { raw: big }, reason: '响应不是 JSON（可能被劫持）' },
  ];
  for (const c of cases) {
    await sim.fault({ endpoint: 'get_config_appver', ...c.fault, times: 2 });
    const run = await startUntilBase({}, { SSL_CERT_FILE: sim.ca });
    assert.deepEqual(probeLines(run.stderr), [
      `[协议探测] https 不可用：${c.reason}`,
      `[协议探测] http 不可用：${c.reason}`,
      `[协议探测] https 与 http 均不可达，暂用 ${httpsBase}，稍后重试`,
    ]);
    assert.match(run.stdout, new RegExp(`云端接口地址： ${httpsBase.replace(/\./g, '\\.')}\n`));
  }

  await sim.fault({ endpoint: 'get_config_appver', json: { code: null } });
  const nullCode = await startUntilBase({}, { SSL_CERT_FILE: sim.ca });
  assert.deepEqual(probeLines(nullCode.stderr), ['[协议探测] 使用 HTTPS']);
});

test('a first start in an empty directory prints the host facts, probes, asks for the account', async () => {
  const t = scratchTerminal();
  try {
    const run = await startTerminal(t.bin, [], { cwd: t.dir, stdin: 'closed', env: { SSL_CERT_FILE: sim.ca } }).exited;
    const lines = run.stdout.split('\n');
    assert.match(lines[0], /^操作系统： linux (amd64|386|arm64|arm)$/);
    assert.equal(lines[1], `设备名称： ${hostname()}`);
    assert.match(lines[2], /^系统信息： .+ \(.+\)$/);
    assert.match(lines[3], /^内存信息： 总内存：\d+ MB 已用内存：\d+ MB 可用内存：\d+ MB 内存使用率：\d+\.00%$/);
    assert.match(lines[4], /^CPU 信息： .* 逻辑核数： \d+ 使用率： \d+\.\d\d%$/);
    assert.equal(
      lines[5],
      `#### 提示：未能读取 config.json（open ${join(t.dir, 'config.json')}: No such file or directory），将按首次运行流程初始化。`,
    );
    assert.equal(lines[6], `云端接口地址： ${httpsBase}`);
    assert.equal(lines[7], '【检查更新】当前版本 2.1 已是最新。');
    assert.equal(
      lines[8],
      '请输入此终端设备要绑定到的账号（若无账号，请先到官网免费注册）：绑定账号不能为空，系统退出，请重新运行绑定。',
    );
    assert.equal(run.code, 1);
    assert.match(run.stderr, new RegExp(`^${logStamp}\\[协议探测\\] 使用 HTTPS\n$`));
    assert.equal(existsSync(join(t.dir, 'config.json')), false, 'nothing is saved before binding');
  } finally {
    t.cleanup();
  }
});

test('an undecodable config gives the first-run notice and stays until the first save', async () => {
  const cases = [
    {
      content: '{"user":',
      notice: /^#### 提示：未能读取 config\.json（配置文件解析失败: .+），将按首次运行流程初始化。$/m,
    },
    {
      content: '{"user":"demo","ssh_port":22}',
      notice:
        /^#### 提示：未能读取 config\.json（配置文件解析失败: json: cannot unmarshal number into field "ssh_port" of type string），将按首次运行流程初始化。$/m,
    },
  ];
  for (const c of cases) {
    const t = scratchTerminal();
    try {
      writeFileSync(join(t.dir, 'config.json'), c.content);
      const run = await startTerminal(t.bin, [], { cwd: t.dir, stdin: 'closed', env: { SSL_CERT_FILE: sim.ca } })
        .exited;
      assert.match(run.stdout, c.notice);
      assert.match(run.stdout, /绑定账号不能为空/, 'a full first run follows');
      assert.equal(readFileSync(join(t.dir, 'config.json'), 'utf8'), c.content);

      const bound = startTerminal(t.bin, [], { cwd: t.dir, stdin: 'pipe', env: { SSL_CERT_FILE: sim.ca } });
      await bound.waitFor(/请输入此终端设备要绑定到的账号/);
      bound.child.stdin.write('demo\n');
      await bound.waitFor(bindNoticeEnd);
      const saved = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
      assert.equal(saved.user, 'demo');
      assert.equal(saved.ssh_port, '22', 'the first save replaces the bad file');
    } finally {
      t.cleanup();
    }
  }
});
