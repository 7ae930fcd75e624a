// The web page of tools/cloudsim in headless Chromium, driving a real terminal: its online
// status and host facts, a wake, a one-off schedule that runs, a console on a throw-away sshd
// and an update to the build's second program. Each step leaves a screenshot in the artifacts
// folder (see lib/browser.mjs).
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage } from './lib/browser.mjs';
import { startCloudsim } from './lib/cloudsim.mjs';
import { sshConfig } from './lib/console.mjs';
import { magicPacketFor, udpListener, waitOnline, waitUntilAsync } from './lib/gateway.mjs';
import { startSshd } from './lib/sshd.mjs';
import { startSshSim } from './lib/sshsim.mjs';
import { killAll, scratchTerminal, startTerminal } from './lib/terminal.mjs';
import { nextBinaryPath } from './lib/update.mjs';

afterEach(killAll);

const interfaceCount = readdirSync('/sys/class/net').length;

// Resolves once the text of `selector` matches `pattern`; fails with the text it had.
async function waitText(page, selector, pattern, timeout = 30000) {
  try {
    await page.waitForFunction((sel, source, flags) => new RegExp(source, flags).test(document.querySelector(sel)?.textContent ?? ''),
      { timeout, polling: 100 }, selector, pattern.source, pattern.flags);
  } catch (err) {
    const had = await page.$eval(selector, (e) => e.textContent).catch(() => '(no such element)');
    throw new Error(`${selector} did not come to match ${pattern}: it reads "${had}" (${err.message})`);
  }
}

// The next HH:MM on one of `days` (1 = Monday … 7 = Sunday) in UTC, as the service writes it.
function nextWeekly(hour, minute, days, now = new Date()) {
  for (let i = 0; i <= 7; i++) {
    const at = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + i, hour, minute));
    if (at > now && days.includes(((at.getUTCDay() + 6) % 7) + 1)) return at.toISOString().slice(0, 19).replace('T', ' ');
  }
  throw new Error('no day');
}

// The lines of the console's terminal emulator, trailing blanks trimmed.
const screenLines = (page, jiqima) => page.evaluate((jq) => {
  const buffer = window.wolPage.consoles.get(jq).term.buffer.active;
  return Array.from({ length: buffer.length }, (_, i) => buffer.getLine(i).translateToString(true));
}, jiqima);

// The size of the console's terminal emulator.
const screenSize = (page, jiqima) => page.evaluate((jq) => {
  const { term } = window.wolPage.consoles.get(jq);
  return { cols: term.cols, rows: term.rows };
}, jiqima);

async function waitScreenLine(page, jiqima, line) {
  let lines = [];
  await waitUntilAsync(async () => (lines = await screenLines(page, jiqima)).includes(line), 15000,
    `the line "${line}" in the console; it shows:\n${lines.join('\n')}`);
}

test('the page shows the terminal online and wakes, schedules, opens a console and updates through it', async () => {
  const listener = await udpListener(0);
  const sshd = await startSshd();
  const sim = await startCloudsim();
  const t = scratchTerminal();
  let view;
  try {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo', ...sshConfig(sshd) }));
    const run = startTerminal(t.bin, ['-n', '-b', '127.0.0.1', '-p', String(listener.port)], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    const { jiqima } = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
    await waitOnline(sim, `wol/demo/Status/${jiqima}`);
    const terminalTaskIds = async () => JSON.parse(readFileSync(join(t.dir, 'tasks_local.json'), 'utf8')).tasks.map((task) => task.id);

    view = await openPage(sim.url);
    const { page } = view;
    const card = `article[data-jiqima="${jiqima}"]`;

    // The terminal, online, with the host facts of its upload.
    await waitText(page, `${card} h2 .status`, /^online \(since /);
    const facts = await page.$$eval(`${card} .facts dt`, (dts) => dts.map((dt) => [dt.dataset.key, dt.nextElementSibling.textContent]));
    const uploaded = (await sim.requests()).filter((r) => r.endpoint === 'update_device' || r.endpoint === 'add_device').at(-1).body;
    assert.ok(facts.length >= 5, JSON.stringify(facts));
    for (const [key, value] of facts) assert.equal(value, String(uploaded[key]), key);
    await view.shot('browser-1-online');

    // Wake, typed and sent with Enter.
    await page.focus(`${card} form.wake input[name=mac]`);
    await page.keyboard.type('01:23:45:67:89:AB');
    await page.keyboard.press('Tab');
    await page.keyboard.type('desk pc');
    await page.keyboard.press('Enter');
    await waitText(page, `${card} form.wake output`, /^The terminal replied: 指令正确：远程开机指令已执行。$/);
    assert.equal(listener.packets.length, 11 * interfaceCount);
    assert.ok(listener.packets.every((p) => p.equals(magicPacketFor('01:23:45:67:89:ab'))));
    assert.deepEqual(await page.$$eval('#machines option', (os) => os.map((o) => [o.value, o.label])), [['01:23:45:67:89:AB', 'desk pc']],
      'the machine is remembered');
    await view.shot('browser-2-wake');

    // A one-off task a few seconds ahead: the terminal registers it, runs it and reports the run.
    const before = listener.packets.length;
    await page.focus(`${card} form.add-task input[name=mac]`);
    await page.keyboard.type('aa:bb:cc:dd:ee:01');
    await page.keyboard.press('Tab');
    await page.keyboard.type('lab pc');
    // The clock field is set directly: its keyboard entry depends on the browser's locale.
    const due = new Date(Date.now() + 6000).toISOString().slice(0, 19);
    await page.$eval(`${card} form.add-task input[name=at]`, (e, v) => { e.value = v; }, due);
    await page.focus(`${card} form.add-task input[name=mac]`);
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .tasks-section output`, new RegExp(`^Task #1 added\\. The terminal replied: 定时任务已登记：#1，下次执行 ${due.replace('T', ' ')}$`));
    await waitText(page, `${card} tr[data-task="1"] .last-run`, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: ok/, 60000);
    const ran = listener.packets.slice(before);
    assert.equal(ran.length, 11 * interfaceCount);
    assert.ok(ran.every((p) => p.equals(magicPacketFor('aa:bb:cc:dd:ee:01'))));
    await view.shot('browser-3-schedule');

    // A weekly task; switched off it leaves the terminal's schedule, switched on it comes back,
    // deleted it goes. The focus stays on the row's button while the list is redrawn.
    await page.select(`${card} form.add-task select[name=type]`, 'weekly');
    await page.$eval(`${card} form.add-task input[name=run_time]`, (e) => { e.value = '07:30'; });
    for (const day of ['1', '3']) {
      await page.focus(`${card} form.add-task input[name=week_days][value="${day}"]`);
      await page.keyboard.press('Space');
    }
    await page.focus(`${card} form.add-task input[name=mac]`);
    await page.keyboard.press('Enter');
    const weekly = nextWeekly(7, 30, [1, 3]);
    const registered = `定时任务已登记：#2，下次执行 ${weekly}`;
    await waitText(page, `${card} .tasks-section output`, new RegExp(`^Task #2 added\\. The terminal replied: ${registered}$`));
    await waitText(page, `${card} tr[data-task="2"]`, /weekly on Mon, Wed at 07:30/);
    assert.deepEqual(await terminalTaskIds(), [1, 2]);
    const steps = [
      { key: 'switch-2', says: `^Task #2 switched off\\. The terminal replied: 定时任务已删除：#2$`, state: 'off', ids: [1] },
      { key: 'switch-2', says: `^Task #2 switched on\\. The terminal replied: ${registered}$`, state: 'on', ids: [1, 2] },
      { tab: true, key: 'delete-2', says: '^Task #2 deleted\\. The terminal replied: 定时任务已删除：#2$', state: null, ids: [1] },
    ];
    await page.focus(`${card} [data-key="switch-2"]`);
    for (const step of steps) {
      if (step.tab) await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.key), step.key);
      await page.keyboard.press('Enter');
      await waitText(page, `${card} .tasks-section output`, new RegExp(step.says));
      if (step.state) await waitText(page, `${card} tr[data-task="2"] td:nth-child(6)`, new RegExp(`^${step.state}$`));
      else await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: 10000 }, `${card} tr[data-task="2"]`);
      await waitUntilAsync(async () => JSON.stringify(await terminalTaskIds()) === JSON.stringify(step.ids), 10000, `the terminal's tasks ${step.ids}`);
    }

    // A console logged in with the key; the emulator shows the shell's answers.
    await page.$eval(`${card} form.open-console textarea[name=ssh_privkey]`, (e, v) => { e.value = v; }, sshd.privateKeyText);
    await page.focus(`${card} form.open-console input[name=ssh_user]`);
    await page.keyboard.type(sshd.user);
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .console-section output`, /^Console open as /);
    // The quotes keep the echoed command line from matching the answer.
    await page.keyboard.type('echo he""llo');
    await page.keyboard.press('Enter');
    await waitScreenLine(page, jiqima, 'hello');
    await view.shot('browser-4-console');
    await page.evaluate((jq) => window.wolPage.consoles.get(jq).term.resize(100, 30), jiqima);
    await page.keyboard.type('stty size');
    await page.keyboard.press('Enter');
    await waitScreenLine(page, jiqima, '30 100');
    await view.shot('browser-5-console-resized');
    // Alt+Q leaves the emulator for the close button.
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyQ');
    await page.keyboard.up('Alt');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close console');
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .console-section output`, /^Console closed: 用户断开$/);

    // An update to the second build: the file goes up through the page, the states come back.
    const fileInput = await page.$(`${card} form.update input[type=file]`);
    await fileInput.uploadFile(nextBinaryPath);
    await page.focus(`${card} form.update input[name=version]`);
    await page.keyboard.type('9.9');
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .update-section output`, /^The terminal replied: 开始下载新版本 v9\.9 \.\.\.$/, 60000);
    await page.waitForSelector(`${card} ol.progress li[data-state="4"]`, { timeout: 90000 });
    const states = await page.$$eval(`${card} ol.progress li[data-state]`, (lis) => lis.map((li) => li.dataset.state));
    assert.deepEqual(states, ['1', '2', '3', '4']);
    await waitText(page, `${card} h2 .status`, /^online \(since /);
    await view.shot('browser-6-update');

    // data: addresses are the browser's own (the date field's icon), not requests.
    const outside = view.requests.filter((u) => !u.startsWith(sim.url) && !u.startsWith('data:'));
    assert.deepEqual(outside, [], 'the page loads nothing from elsewhere');
    assert.deepEqual(view.errors, []);
  } finally {
    await view?.close();
    listener.close();
    t.cleanup();
    await sim.stop();
    await sshd.stop();
  }
});

test('login questions are prompts, the console follows the window, leaving the page closes it, failures are said', async () => {
  const questions = [
    { prompt: 'Verification code: ', echo: true, answer: '246810' },
    { prompt: 'Password: ', echo: false, answer: 'kbd-Pw 9' },
  ];
  const ssh = await startSshSim({ user: 'operator', questions });
  const sim = await startCloudsim({ settings: { replySeconds: 3 } });
  const t = scratchTerminal();
  let view;
  try {
    writeFileSync(join(t.dir, 'config.json'), JSON.stringify({ api_base: sim.base(), user: 'demo', ...sshConfig(ssh) }));
    const run = startTerminal(t.bin, ['-n', '-b', '127.0.0.1'], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    const { jiqima } = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
    await waitOnline(sim, `wol/demo/Status/${jiqima}`);
    view = await openPage(sim.url);
    const { page } = view;
    const card = `article[data-jiqima="${jiqima}"]`;
    await waitText(page, `${card} h2 .status`, /^online \(since /);

    // Each question of the SSH server is a prompt with the focus in its field; Enter answers it.
    await page.focus(`${card} form.open-console input[name=ssh_user]`);
    await page.keyboard.type('operator');
    await page.keyboard.press('Enter');
    for (const [i, q] of questions.entries()) {
      await waitText(page, `${card} form.prompt:not([hidden]) label`, new RegExp(`^${q.prompt}$`));
      const field = await page.evaluate(() => ({ type: document.activeElement.type, name: document.activeElement.name }));
      assert.deepEqual(field, { type: q.echo ? 'text' : 'password', name: 'answer' }, `question ${i + 1}`);
      if (i === 0) await view.shot('browser-7-prompt');
      await page.keyboard.type(q.answer);
      await page.keyboard.press('Enter');
      if (i + 1 < questions.length) await page.waitForFunction((sel, text) => document.querySelector(sel)?.textContent !== text, { timeout: 15000 }, `${card} form.prompt label`, q.prompt);
    }
    await waitText(page, `${card} .console-section output`, /^Console open as operator\.$/);
    assert.deepEqual(ssh.seen.auths.filter((a) => a.method === 'keyboard-interactive').map((a) => a.answers), [questions.map((q) => q.answer)]);
    const opened = await screenSize(page, jiqima);
    assert.deepEqual({ cols: ssh.seen.ptys[0].cols, rows: ssh.seen.ptys[0].rows }, opened, 'the pseudo-terminal has the emulator\'s size');

    // Output is written in the order of its chunk numbers, whatever order it arrives in (this
    // server's shell prints nothing of its own, so the chunks are handed to the page directly).
    await page.evaluate((jq) => {
      const c = window.wolPage.consoles.get(jq);
      const chunk = (seq, text) => c.down({ sid: c.sid, skey: c.skey, ch: 'o', seq, data: btoa(text) });
      chunk(3, 'C');
      chunk(2, 'B');
      chunk(1, 'A');
      chunk(4, 'D');
    }, jiqima);
    await waitScreenLine(page, jiqima, 'ABCD');

    // A narrower window makes a narrower console, and the SSH server hears of it.
    await page.setViewport({ width: 800, height: 1000 });
    await page.waitForFunction((jq, cols) => window.wolPage.consoles.get(jq).term.cols < cols, { timeout: 10000 }, jiqima, opened.cols);
    const narrower = await screenSize(page, jiqima);
    await waitUntilAsync(async () => JSON.stringify(ssh.seen.windowChanges.at(-1)) === JSON.stringify(narrower), 10000,
      `the window change to ${JSON.stringify(narrower)}; the server saw ${JSON.stringify(ssh.seen.windowChanges)}`);
    await view.shot('browser-8-console-narrow');

    // Leaving the page closes the console.
    const { sid } = await page.evaluate((jq) => ({ sid: window.wolPage.consoles.get(jq).sid }), jiqima);
    await page.goto('about:blank');
    await waitUntilAsync(async () => (await sim.call('GET', `/console/down?sid=${sid}`)).some((m) => m.kind === 'closed' && m.reason === '用户断开'),
      10000, 'the console to close when the page goes away');

    // Failures in words: a field the service refuses, and a terminal that has gone offline.
    await page.goto(sim.url);
    await waitText(page, `${card} h2 .status`, /^online \(since /);
    run.child.kill('SIGINT');
    await run.exited;
    await waitText(page, `${card} h2 .status`, /^offline \(since /);
    const cases = [
      { form: 'form.wake', field: 'input[name=mac]', text: 'not-a-mac', out: 'form.wake output', says: /^Failed: "not-a-mac" is not a MAC address/ },
      { form: 'form.wake', field: 'input[name=mac]', text: '01:23:45:67:89:ab', out: 'form.wake output', says: /^Failed: no reply from the terminal within 3 s \(it is offline\)$/ },
      { form: 'form.open-console', field: 'input[name=ssh_user]', text: 'operator', out: '.console-section output', says: /^The console did not open: no reply from the terminal within 3 s \(it is offline\)$/ },
    ];
    for (const c of cases) {
      await page.$eval(`${card} ${c.form} ${c.field}`, (e) => { e.value = ''; });
      await page.focus(`${card} ${c.form} ${c.field}`);
      await page.keyboard.type(c.text);
      await page.keyboard.press('Enter');
      await waitText(page, `${card} ${c.out}`, c.says, 15000);
    }
    await view.shot('browser-9-offline');
    // The refused MAC address is answered with status 400, which the browser logs.
    assert.deepEqual(view.errors.filter((e) => !e.includes('status of 400 (Bad Request)')), []);
  } finally {
    await view?.close();
    t.cleanup();
    await sim.stop();
    await ssh.stop();
  }
});
