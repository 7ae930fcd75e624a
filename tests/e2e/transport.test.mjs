// Every transport error text, each produced by a real exchange: the terminal's first request at
// start (the broker settings) meets the scripted answer and start-up ends with its error.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { startCloudsim } from './lib/cloudsim.mjs';
import { literal, logStamp, scratchTerminal, startTerminal } from './lib/terminal.mjs';

async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

describe('transport errors', { concurrency: true }, () => {
  let sim;
  let wrongHost;
  before(async () => {
    sim = await startCloudsim();
    wrongHost = await startCloudsim({ host: '127.0.0.2' });
  });
  after(async () => {
    await sim.stop();
    await wrongHost.stop();
  });

  // Each case: the api_base, an optional fault for the broker-settings call, extra environment,
  // and the expected text after "获取服务器配置失败: ".
  const cases = [
    {
      name: 'refused connection',
      base: async () => `http://127.0.0.1:${await closedPort()}/index.php/v2/`,
      want: (url) =>
        new RegExp(
          `^请求 ${literal(url)} 失败: Failed to connect to 127\\.0\\.0\\.1 port \\d+ .*Couldn't connect to server$`,
        ),
    },
    {
      name: 'time-out before the answer',
      fault: { hangMs: 25000 },
      want: (url) =>
        new RegExp(`^请求 ${literal(url)} 失败: Timeout was reached: .*timed out after 2\\d{4} milliseconds`),
    },
    {
      name: 'time-out while reading the body',
      fault: { hangBodyMs: 25000 },
      want: () => /^读取响应失败: Timeout was reached/,
    },
    {
      name: 'status 500 with a JSON envelope',
      fault: { status: 500, json: { code: 200, msg: 'ok' } },
      want: (url) => new RegExp(`^请求 ${literal(url)} 返回状态码 500$`),
    },
    {
      name: '200 with an HTML page',
      fault: { html: '<html><body>portal</body></html>' },
      want: () => /^响应解析失败\(<html><body>portal<\/body><\/html>\): .*syntax error/,
    },
    {
      name: '200 with an array',
      fault: { raw: '[]' },
      want: () => /^响应解析失败\(\[\]\): json: cannot unmarshal array into an object$/,
    },
    {
      name: 'a redirect turns the POST into a GET',
      fault: { redirect: { status: 302, location: '/index.php/v2/Api/get_config_mqtt' } },
      want: (url) => new RegExp(`^请求 ${literal(url)} 返回状态码 404$`),
    },
    { name: 'malformed address', base: async () => 'http://bad host/index.php/v2/', want: () => /^创建请求失败: / },
    {
      name: 'untrusted certificate',
      base: async () => sim.base('https'),
      want: (url) =>
        new RegExp(
          `^请求 ${literal(url)} 失败: .*SSL certificate problem.*\n` +
            literal('    → 服务器的 HTTPS 证书不受信任（自签或域名不匹配）。\n') +
            literal('    → 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，\n') +
            literal(`      或者为站点 127.0.0.1:${sim.port} 配置受信任的证书（如 Let's Encrypt）。`) +
            '$',
        ),
    },
    {
      name: 'certificate for another host name',
      trustTestCA: true,
      base: async () => wrongHost.base('https', '127.0.0.2'),
      want: () => new RegExp(literal(`或者为站点 127.0.0.2:${wrongHost.port} 配置受信任的证书`)),
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const t = scratchTerminal();
      const own = c.fault ? await startCloudsim() : null;
      try {
        const base = c.base ? await c.base() : own.base();
        if (c.fault) await own.fault({ endpoint: 'get_config_mqtt', ...c.fault });
        writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: base, user: 'demo' }));
        const env = c.trustTestCA ? { SSL_CERT_FILE: sim.ca } : {};
        const run = await startTerminal(t.bin, [], { cwd: t.dir, env }).exited;
        assert.equal(run.code, 1);
        const prefix = new RegExp(`^${logStamp}\\[Main\\] 初始化失败: 获取服务器配置失败: `);
        assert.match(run.stderr, prefix);
        const text = run.stderr.replace(prefix, '').replace(/\n$/, '');
        assert.match(text, c.want(base + 'Api/get_config_mqtt'));
      } finally {
        t.cleanup();
        await own?.stop();
      }
    });
  }
});
