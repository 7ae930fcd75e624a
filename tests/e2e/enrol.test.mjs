import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bindNoticeEnd, killAll, logStamp, serviceLoopStarted, startTerminal, targetOS } from './lib/terminal.mjs';
import { withCloudsim } from './lib/gateway.mjs';

afterEach(killAll);

const readConfig = (t) => JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
const writeConfig = (t, cfg) => writeFileSync(join(t.dir, 'config.json'), JSON.stringify(cfg));
const accountPrompt = '请输入此终端设备要绑定到的账号（若无账号，请先到官网免费注册）：';

test('first run: asks for the account until accepted, registers with a bind code, keeps the secret', () =>
  withCloudsim({ settings: { accounts: ['alice'], requireBindCode: true, bindCodes: ['246810'] } }, async (sim, t) => {
    writeConfig(t, { api_base: sim.base() });
    const run = startTerminal(t.bin, [], { cwd: t.dir, stdin: 'pipe' });
    await run.waitFor(new RegExp(accountPrompt + '$'));
    run.child.stdin.write('\n\nnobody\n');
    await run.waitFor(/绑定失败，错误原因：账号 nobody 不存在\n请重新输入绑定账号。如无账号，请先到官网注册。\n/);
    await run.waitFor(new RegExp(accountPrompt + '$'));
    run.child.stdin.write('alice\n');
    await run.waitFor(
      /#### 账号已保存到 config\.json，下次启动无需重输。\n注册新终端需要绑定码，请到官网【个人中心】生成（10分钟内有效）并在此输入：$/,
    );
    run.child.stdin.write('  246810  \n');
    await run.waitFor(bindNoticeEnd);
    assert.match(
      run.stdout,
      /#### 已获取终端独立密钥，指令签名将使用该密钥校验。\n【注册】【账号:alice】终端注册成功\n####  config\.json 说明：/,
    );
    assert.match(run.stdout, /####  当前绑定账号：alice  机器码：[0-9a-f]{32}\n/);
    assert.match(run.stdout, /\n【检查更新】当前版本 2\.1 已是最新。\n/);
    await run.waitFor(serviceLoopStarted, 20000, 'stderr');
    run.child.kill('SIGINT');
    assert.equal((await run.exited).code, 0);

    const cfg = readConfig(t);
    const devices = await sim.devices();
    assert.equal(cfg.user, 'alice');
    assert.equal(cfg.terminal_secret, devices[cfg.jiqima].secret);
    assert.equal(cfg.mqtt_sign, 'demo-sign-key');

    const reqs = await sim.requests();
    assert.deepEqual(reqs.map((r) => r.endpoint).slice(0, 6), [
      'get_config_mqtt',
      'checkuser',
      'checkuser',
      'add_device',
      'add_device',
      'update_device',
    ]);
    assert.ok(
      reqs.every((r) => r.verdict === 'ok'),
      JSON.stringify(reqs.map((r) => r.verdict)),
    );
    assert.ok(reqs.every((r) => r.headers['content-type'] === 'application/json'));
    const [, firstCheck] = reqs;
    assert.equal(firstCheck.body.app_user, '', 'the envelope carries no account before binding');
    assert.equal(firstCheck.body.user, 'nobody');
    assert.equal('app_secret_sign' in firstCheck.body, false);
    assert.equal(reqs[3].answer.code, -101);
    assert.equal('app_bindcode' in reqs[3].body, false);
    assert.equal(reqs[4].body.app_bindcode, '246810');
    assert.notEqual(reqs[4].body.app_nonce, reqs[3].body.app_nonce, 'the retry has a fresh envelope');
    const payload = reqs[4].body;
    for (const key of [
      'user',
      'jiqima',
      'os',
      'os_name',
      'os_structure',
      'cpu',
      'moneny',
      'DeviceMoneny',
      'DeviceCore',
      'pcname',
      'hostID',
      'other',
    ]) {
      assert.equal(typeof payload[key], 'string', key);
    }
    assert.equal(payload.capabilities, 'wake,secret,ssh,tasks');
    assert.equal(payload.app_ver, 2.1);
    assert.match(payload.other, new RegExp(`^系统启动时间：.*\n系统_进程数：\\d+\n系统_系统类型：${targetOS}\n`));
    // Compact JSON with keys in byte order.
    const keys = Object.keys(JSON.parse(reqs[4].raw));
    assert.deepEqual(keys, [...keys].sort());
    assert.doesNotMatch(reqs[4].raw, /\s"|":\s/);

    // A second start re-checks the saved account without asking and signs with the secret.
    const again = startTerminal(t.bin, [], { cwd: t.dir, stdin: 'closed' });
    await again.waitFor(bindNoticeEnd);
    assert.match(again.stdout, /\n账号： alice\n【注册】【账号:alice】终端注册成功\n/);
    assert.doesNotMatch(again.stdout, /请输入|已获取终端独立密钥/);
    await again.waitFor(serviceLoopStarted, 20000, 'stderr');
    again.child.kill('SIGINT');
    assert.equal((await again.exited).code, 0);
    const all = await sim.requests();
    const later = all.slice(all.findIndex((r, i) => i > 0 && r.endpoint === 'get_config_mqtt'));
    assert.deepEqual(later.map((r) => r.endpoint).slice(0, 4), [
      'get_config_mqtt',
      'checkuser',
      'add_device',
      'update_device',
    ]);
    assert.ok(later.every((r) => r.verdict === 'ok' && typeof r.body.app_secret_sign === 'string'));
  }));

test('a saved account that the service rejects ends start-up with status 1', () =>
  withCloudsim({ settings: { accounts: ['alice'] } }, async (sim, t) => {
    writeConfig(t, { api_base: sim.base(), user: 'ghost' });
    const run = await startTerminal(t.bin, [], { cwd: t.dir }).exited;
    assert.equal(run.code, 1);
    assert.match(
      run.stderr,
      new RegExp(
        `^${logStamp}\\[Main\\] 初始化失败: 绑定账号校验失败\\(ghost\\)：账号 ghost 不存在，请编辑 config\\.json 修正 user 配置项\n$`,
      ),
    );
    assert.equal(readConfig(t).user, 'ghost', 'nothing saved');
  }));

test('end of input at the account prompt ends with the empty-account text and status 1', () =>
  withCloudsim({}, async (sim, t) => {
    writeConfig(t, { api_base: sim.base() });
    for (const stdin of ['closed', 'null']) {
      const run = await startTerminal(t.bin, [], { cwd: t.dir, stdin }).exited;
      assert.equal(run.code, 1);
      assert.ok(run.stdout.endsWith(accountPrompt + '绑定账号不能为空，系统退出，请重新运行绑定。\n'), run.stdout);
    }
  }));

const newerRelease = {
  settings: {
    release: {
      zhongduanver: 2.15,
      zhongduandown: 'http://127.0.0.1:1/wol.zip',
      zhongduansha256: 'ab',
      packages: [{ platform: 'linux_x64', url: 'http://127.0.0.1:1/linux', version: 3, size: 10 }],
    },
  },
};

test('a newer release is announced and offered; -u skips the question', () =>
  withCloudsim(newerRelease, async (sim, t) => {
    writeConfig(t, { api_base: sim.base(), user: 'demo' });
    const run = startTerminal(t.bin, [], { cwd: t.dir, stdin: 'pipe' });
    await run.waitFor(/是否自动更新到新版本？\(y\/n\)：$/);
    assert.match(
      run.stdout,
      /【检查更新】当前版本 2\.1，服务器最新版本 2\.1，请前往 http:\/\/127\.0\.0\.1:1\/wol\.zip 下载更新。\n【请注意】旧版终端无法执行新签名协议的指令，强烈建议升级。\n/,
    );
    run.child.stdin.end('no\n');
    await new Promise((r) => setTimeout(r, 300));
    assert.doesNotMatch(run.stderr, /\[更新\]/, 'a declined offer is not installed');
    await run.waitFor(serviceLoopStarted, 20000, 'stderr');
    run.child.kill('SIGINT');
    await run.exited;

    const auto = startTerminal(t.bin, ['-u'], { cwd: t.dir, stdin: 'closed' });
    await auto.waitFor(/\[更新\] 自动更新失败: /, 10000, 'stderr');
    assert.doesNotMatch(auto.stdout, /是否自动更新/);
  }));

test('enrolment refusals carry the service reason', () =>
  withCloudsim({}, async (sim, t) => {
    const cases = [
      {
        fault: { endpoint: 'get_config_mqtt', code: 403, msg: '终端已停用' },
        want: '获取服务器 MQTT 配置失败: 终端已停用',
      },
      {
        fault: { endpoint: 'get_config_mqtt', code: 200, data: { zhongduanver: 2.1 } },
        want: '服务器未返回 MQTT 配置',
      },
      { fault: { endpoint: 'add_device', code: 500, msg: 'fail' }, want: '注册终端失败: 服务端返回 code=500' },
      {
        fault: { endpoint: 'add_device', code: 400, msg: 'top', data: { error: 'e', msg: 'data msg' } },
        want: '注册终端失败: data msg',
      },
      {
        fault: { endpoint: 'add_device', code: 400, msg: 'top', data: { error: 'only error' } },
        want: '注册终端失败: only error',
      },
    ];
    writeConfig(t, { api_base: sim.base(), user: 'demo' });
    for (const c of cases) {
      await sim.fault(c.fault);
      const run = await startTerminal(t.bin, [], { cwd: t.dir }).exited;
      assert.equal(run.code, 1, c.want);
      assert.equal(run.stderr.slice(20), `[Main] 初始化失败: ${c.want}\n`);
    }
  }));

// A bound terminal treats every failure that no answer of the service explains as the service
// being away, at each start-up request: it runs its stored schedule and tries again, and comes
// online once the service answers. The account check among them once ended the terminal with
// status 1 and the advice to fix the account.
test('a bound terminal whose start-up request gets no answer of the service keeps trying', () =>
  withCloudsim({}, async (sim, t) => {
    const cases = [
      { endpoint: 'checkuser', fault: { hangMs: 1 }, cause: /Server returned nothing/ },
      { endpoint: 'checkuser', fault: { hangBodyMs: 1 }, cause: /读取响应失败: / },
      { endpoint: 'checkuser', fault: { status: 502, html: '<html>bad gateway</html>' }, cause: /返回状态码 502/ },
      { endpoint: 'checkuser', fault: { html: '<html>portal</html>' }, cause: /响应解析失败\(/ },
      { endpoint: 'get_config_mqtt', fault: { status: 503, html: 'down' }, cause: /返回状态码 503/ },
      { endpoint: 'add_device', fault: { hangMs: 1 }, cause: /Server returned nothing/ },
      { endpoint: 'add_device', fault: { status: 504, json: { code: 200 } }, cause: /返回状态码 504/ },
    ];
    writeConfig(t, { api_base: sim.base(), user: 'demo', jiqima: 'awaycases' });
    const first = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    await first.waitFor(serviceLoopStarted, 20000, 'stderr');
    first.child.kill('SIGINT');
    assert.equal((await first.exited).code, 0);
    assert.ok(readConfig(t).terminal_secret, 'bound: the secret is saved');
    for (const c of cases) {
      const what = `${c.endpoint} ${JSON.stringify(c.fault)}`;
      await sim.fault({ endpoint: c.endpoint, times: 2, ...c.fault });
      const run = startTerminal(t.bin, [], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
      await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr').catch((e) => {
        throw new Error(`${what}: ${e.message}\nstderr:\n${run.stderr}`);
      });
      run.child.kill('SIGINT');
      await run.exited;
      assert.equal(run.code, 0, `${what}: ${run.stderr}`);
      assert.match(run.stderr, /\[Main\] 服务端暂不可达，先按本地保存的定时任务运行。\n/, what);
      const retries = run.stderr.match(/\[Main\] 初始化失败: .*，\d+s 后重试 \.\.\.\n/g) ?? [];
      assert.equal(retries.length, 2, `${what}: ${run.stderr}`);
      for (const line of retries) assert.match(line, c.cause, what);
      assert.doesNotMatch(run.stderr, /请编辑 config\.json/, what);
    }
  }));
