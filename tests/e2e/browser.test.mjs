// The web page of tools/cloudsim in headless Chromium, driving a real terminal: its online
// status and host facts, a wake, a one-off schedule that runs, a console on a throw-away sshd
// and an update to the build's second program, the English beside the terminal's texts, and
// the layout at a phone's width and a desktop's. Each step leaves a screenshot in the artifacts
// folder (see lib/browser.mjs).
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage } from './lib/browser.mjs';
import { startCloudsim } from './lib/cloudsim.mjs';
import { openCommand, sshConfig } from './lib/console.mjs';
import { magicPacketFor, udpListener, waitOnline, waitUntil } from './lib/gateway.mjs';
import { startSshd } from './lib/sshd.mjs';
import { startSshSim } from './lib/sshsim.mjs';
import { killAll, scratchTerminal, startTerminal } from './lib/terminal.mjs';
import { nextBinaryPath } from './lib/update.mjs';

afterEach(killAll);

const interfaceCount = readdirSync('/sys/class/net').length;

// Resolves once the text of `selector` matches `pattern`; fails with the text it had.
async function waitText(page, selector, pattern, timeout = 30000) {
  try {
    await page.waitForFunction(
      (sel, source, flags) => new RegExp(source, flags).test(document.querySelector(sel)?.textContent ?? ''),
      { timeout, polling: 100 },
      selector,
      pattern.source,
      pattern.flags,
    );
  } catch (err) {
    const had = await page.$eval(selector, (e) => e.textContent).catch(() => '(no such element)');
    throw new Error(`${selector} did not come to match ${pattern}: it reads "${had}" (${err.message})`);
  }
}

// A small Debian package (made by dpkg-deb in a folder of its own, removed when the process ends).
function debianPackage() {
  const dir = mkdtempSync(join(tmpdir(), 'wol-deb-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(join(dir, 'pkg/DEBIAN'), { recursive: true });
  writeFileSync(
    join(dir, 'pkg/DEBIAN/control'),
    'Package: wol-terminal\nVersion: 9.9\nArchitecture: all\nMaintainer: e2e <e2e@localhost>\nDescription: not a program\n',
  );
  const deb = join(dir, 'wol-terminal_9.9_all.deb');
  execFileSync('dpkg-deb', ['--build', '--root-owner-group', join(dir, 'pkg'), deb], { stdio: 'ignore' });
  return deb;
}

// The next HH:MM on one of `days` (1 = Monday … 7 = Sunday) in UTC, as the service writes it.
function nextWeekly(hour, minute, days, now = new Date()) {
  for (let i = 0; i <= 7; i++) {
    const at = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + i, hour, minute));
    if (at > now && days.includes(((at.getUTCDay() + 6) % 7) + 1))
      return at.toISOString().slice(0, 19).replace('T', ' ');
  }
  throw new Error('no day');
}

// The lines of the console's terminal emulator, trailing blanks trimmed.
const screenLines = (page, jiqima) =>
  page.evaluate((jq) => {
    const buffer = window.wolPage.consoles.get(jq).term.buffer.active;
    return Array.from({ length: buffer.length }, (_, i) => buffer.getLine(i).translateToString(true));
  }, jiqima);

// The size of the console's terminal emulator.
const screenSize = (page, jiqima) =>
  page.evaluate((jq) => {
    const { term } = window.wolPage.consoles.get(jq);
    return { cols: term.cols, rows: term.rows };
  }, jiqima);

async function waitScreenLine(page, jiqima, line) {
  let lines = [];
  await waitUntil(
    async () => (lines = await screenLines(page, jiqima)).includes(line),
    15000,
    `the line "${line}" in the console; it shows:\n${lines.join('\n')}`,
  );
}

// Resolves to the console's lines from the first one that is `line`, once `expected` follows it.
async function waitScreenLinesFrom(page, jiqima, line, expected) {
  let shown = [];
  await waitUntil(
    async () => {
      const lines = await screenLines(page, jiqima);
      shown = lines.slice(lines.indexOf(line), lines.indexOf(line) + expected.length);
      return JSON.stringify(shown) === JSON.stringify(expected);
    },
    15000,
    `the lines ${JSON.stringify(expected)} in the console; from "${line}" on it shows ${JSON.stringify(shown)}`,
  );
}

// The printable ASCII characters, in lines of 32 (the last one 30) that fit a phone's console.
const asciiLines = [33, 65, 97].map((from) =>
  String.fromCharCode(...Array.from({ length: Math.min(32, 127 - from) }, (_, i) => from + i)),
);
// Prints those lines in the console's shell.
const printAscii = `for r in "33 64" "65 96" "97 126"; do seq $r | awk '{ printf "%c", $1 } END { print "" }'; done`;

// The characters of `lines` of which the console shows not a pixel, as the browser drew them at
// a device-pixel ratio of 1: each row of the emulator that reads one of `lines` is captured, and
// in each cell of a character other than a space some pixel must be lit (the screen is black;
// the cell's edge columns are left out, where a neighbour's glyph may reach). Empty when every
// character shows.
async function unseenCharactersNow(page, card, jiqima, lines) {
  assert.equal(await page.evaluate(() => window.devicePixelRatio), 1);
  const { rows, cols } = await page.evaluate((jq) => {
    const { term } = window.wolPage.consoles.get(jq);
    const buffer = term.buffer.active;
    return {
      cols: term.cols,
      rows: Array.from(
        { length: term.rows },
        (_, i) => buffer.getLine(buffer.viewportY + i)?.translateToString(true) ?? '',
      ),
    };
  }, jiqima);
  const rowElements = await page.$$(`${card} .xterm-rows > div`);
  const unseen = [];
  for (const line of lines) {
    const row = rows.indexOf(line);
    if (row < 0) {
      unseen.push(`"${line}" is not on the screen`);
      continue;
    }
    const png = await rowElements[row].screenshot({ encoding: 'base64' });
    const dark = await page.evaluate(
      async (b64, text, columns) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(image.width, image.height);
        const g = canvas.getContext('2d');
        g.drawImage(image, 0, 0);
        const { data } = g.getImageData(0, 0, image.width, image.height);
        const cell = image.width / columns;
        const lit = (x0, x1) => {
          for (let y = 0; y < image.height; y++)
            for (let x = x0; x < x1; x++) {
              const at = (y * image.width + x) * 4;
              if (Math.max(data[at], data[at + 1], data[at + 2]) > 100) return true;
            }
          return false;
        };
        return [...text].flatMap((ch, i) =>
          ch === ' ' || lit(Math.ceil(i * cell) + 1, Math.floor((i + 1) * cell) - 1)
            ? []
            : [`"${ch}" in column ${i + 1}`],
        );
      },
      png,
      line,
      cols,
    );
    if (dark.length) unseen.push(`"${line}": nothing of ${dark.join(', ')}`);
  }
  return unseen;
}

// The same once the console has settled: after a change of the window's width the terminal fits
// itself to it and draws its rows again, and a row caught half drawn would count as unseen.
async function unseenCharacters(page, card, jiqima, lines) {
  const deadline = Date.now() + 3000;
  for (;;) {
    const unseen = await unseenCharactersNow(page, card, jiqima, lines);
    if (unseen.length === 0 || Date.now() >= deadline) return unseen;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The week days whose box and name do not share a line (box top and name top, in px).
const daysApart = (page, card) =>
  page.$$eval(`${card} fieldset.days input[type=checkbox]`, (boxes) =>
    boxes.flatMap((box) => {
      const label = box.labels[0];
      const walk = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
      let text = walk.nextNode();
      while (text && !text.textContent.trim()) text = walk.nextNode();
      const range = document.createRange();
      range.selectNodeContents(text);
      const name = range.getBoundingClientRect();
      const at = box.getBoundingClientRect();
      return at.bottom > name.top && name.bottom > at.top
        ? []
        : [`${text.textContent.trim()}: box at ${Math.round(at.top)} px, name at ${Math.round(name.top)} px`];
    }),
  );

// The headings the card's forms are labelled by, each shown just before its form.
const formHeadings = (page, card) =>
  page.$$eval(`${card} form[aria-labelledby]`, (forms) =>
    forms.map((f) => {
      const heading = document.getElementById(f.getAttribute('aria-labelledby'));
      return heading.nextElementSibling === f && heading.getBoundingClientRect().height > 0
        ? heading.textContent
        : `${heading.textContent} (not shown before its form)`;
    }),
  );

// The elements of the page that are wider than the window or reach past its right edge, and
// whether the page scrolls sideways, once the layout has followed a window `width` wide; polled
// until there are none (the console's emulator refits a moment after a resize).
async function tooWide(page, width) {
  await page.setViewport({ width, height: 844 });
  let wide = [];
  const check = () =>
    page.evaluate(() => {
      const vw = document.documentElement.clientWidth;
      const name = (e) =>
        `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${e.className && typeof e.className === 'string' ? `.${e.className.trim().split(/\s+/).join('.')}` : ''}`;
      const found = [];
      for (const e of document.querySelectorAll('body *')) {
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        if (r.width > vw + 0.5 || r.right > vw + 0.5)
          found.push(`${name(e)} spans ${Math.round(r.left)}..${Math.round(r.right)} px`);
      }
      const sideways = document.documentElement.scrollWidth;
      if (sideways > vw) found.push(`the page is ${sideways} px wide`);
      return found;
    });
  try {
    await waitUntil(async () => (wide = await check()).length === 0, 5000, 'nothing wider than the window');
  } catch {
    // The list says what is too wide.
  }
  return wide;
}

test('the page shows the terminal online and wakes, schedules, opens a console and updates through it', async () => {
  const listener = await udpListener(0);
  const sshd = await startSshd();
  const sim = await startCloudsim();
  const t = scratchTerminal();
  let view;
  try {
    writeFileSync(
      join(t.dir, 'config.json'),
      JSON.stringify({ api_base: sim.base(), user: 'demo', ...sshConfig(sshd) }),
    );
    const run = startTerminal(t.bin, ['-n', '-b', '127.0.0.1', '-p', String(listener.port)], {
      cwd: t.dir,
      env: { SSL_CERT_FILE: sim.ca },
    });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    const { jiqima } = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
    await waitOnline(sim, `wol/demo/Status/${jiqima}`);
    const terminalTaskIds = async () =>
      JSON.parse(readFileSync(join(t.dir, 'tasks_local.json'), 'utf8')).tasks.map((task) => task.id);

    view = await openPage(sim.url);
    const { page } = view;
    const card = `article[data-jiqima="${jiqima}"]`;

    // The terminal, online, with the host facts of its upload, folded so that Wake is near the top.
    // Times carry their zone: the browser's for what the page saw, the service's for the task
    // list (both UTC here).
    await waitText(page, `${card} h2 .status`, /^online \(since \d\d:\d\d:\d\d UTC\)$/);
    assert.equal(await page.$eval(`${card} details.facts`, (d) => d.open), false, 'the host facts start folded');
    const facts = await page.$$eval(`${card} .facts dt`, (dts) =>
      dts.map((dt) => [dt.dataset.key, dt.nextElementSibling.textContent]),
    );
    const uploaded = (await sim.requests())
      .filter((r) => r.endpoint === 'update_device' || r.endpoint === 'add_device')
      .at(-1).body;
    assert.ok(facts.length >= 5, JSON.stringify(facts));
    for (const [key, value] of facts) assert.equal(value, String(uploaded[key]), key);
    await view.shot('browser-1-online');

    // Wake, typed and sent with Enter.
    await page.focus(`${card} form.wake input[name=mac]`);
    await page.keyboard.type('01:23:45:67:89:AB');
    await page.keyboard.press('Tab');
    await page.keyboard.type('desk pc');
    await page.keyboard.press('Enter');
    await waitText(page, `${card} form.wake output .said`, /^The terminal replied: 指令正确：远程开机指令已执行。$/);
    await waitText(page, `${card} form.wake output .gloss`, /^In English: Done: the wake command was carried out/);
    assert.equal(listener.packets.length, 11 * interfaceCount);
    assert.ok(listener.packets.every((p) => p.equals(magicPacketFor('01:23:45:67:89:ab'))));
    // The service keeps the machine for the terminal; the page lists it and offers it.
    assert.deepEqual(await sim.call('GET', '/machines'), [{ name: 'desk pc', mac: '01:23:45:67:89:ab', ip: '' }]);
    await waitText(
      page,
      `${card} ul.machines li[data-mac="01:23:45:67:89:ab"]`,
      /^desk pc 01:23:45:67:89:ab Change Delete$/,
    );
    assert.deepEqual(
      await page.$$eval(`${card} form.wake select[name=machine] option`, (os) =>
        os.map((o) => [o.value, o.textContent]),
      ),
      [
        ['', '(another: type its MAC address)'],
        ['01:23:45:67:89:ab', 'desk pc (01:23:45:67:89:ab)'],
      ],
    );
    await view.shot('browser-2-wake');

    // A one-off task a few seconds ahead: the terminal registers it, runs it and reports the run.
    const before = listener.packets.length;
    await page.focus(`${card} form.add-task input[name=mac]`);
    await page.keyboard.type('aa:bb:cc:dd:ee:01');
    await page.keyboard.press('Tab');
    await page.keyboard.type('lab pc');
    // The date field is set directly (its keyboard entry follows the browser's locale); the
    // time is typed, in 24-hour form whatever the locale (the browser runs in UTC).
    const due = new Date(Date.now() + 6000).toISOString().slice(0, 19);
    await page.$eval(
      `${card} form.add-task input[name=at_date]`,
      (e, v) => {
        e.value = v;
      },
      due.slice(0, 10),
    );
    await page.$eval(`${card} form.add-task input[name=at_time]`, (e) => {
      e.value = '';
    });
    await page.focus(`${card} form.add-task input[name=at_time]`);
    await page.keyboard.type(due.slice(11));
    await page.keyboard.press('Enter');
    const registeredOnce = `定时任务已登记：#1，下次执行 ${due.replace('T', ' ')}`;
    await waitText(
      page,
      `${card} .tasks-section output .said`,
      new RegExp(`^Task #1 added\\. The terminal replied: ${registeredOnce}$`),
    );
    await waitText(
      page,
      `${card} .tasks-section output .gloss`,
      new RegExp(`^In English: Task #1 registered; its next run is ${due.replace('T', ' ')}\\.$`),
    );
    // Once it has run it is done: no next run, nothing to switch.
    await waitText(
      page,
      `${card} tr[data-task="1"] .last-run`,
      /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: ok \(唤醒包已发送\)In English: magic packets sent$/,
      60000,
    );
    assert.deepEqual(
      await page.$eval(`${card} tr[data-task="1"]`, (tr) => ({
        state: tr.querySelector('.state').textContent,
        next: tr.querySelector('.next-run').textContent,
        buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent),
      })),
      { state: 'done', next: '—', buttons: ['Change', 'Delete'] },
    );
    const ran = listener.packets.slice(before);
    assert.equal(ran.length, 11 * interfaceCount);
    assert.ok(ran.every((p) => p.equals(magicPacketFor('aa:bb:cc:dd:ee:01'))));
    await view.shot('browser-3-schedule');

    // A weekly task; switched off it leaves the terminal's schedule, switched on it comes back;
    // Delete asks once, and the task stays when the answer is no and goes when it is yes. The
    // focus stays on the row's button while the list is redrawn.
    await page.select(`${card} form.add-task select[name=type]`, 'weekly');
    await page.focus(`${card} form.add-task input[name=run_time]`);
    await page.keyboard.type('7:30');
    for (const day of ['1', '3']) {
      await page.focus(`${card} form.add-task input[name=week_days][value="${day}"]`);
      await page.keyboard.press('Space');
    }
    await page.focus(`${card} form.add-task input[name=mac]`);
    await page.keyboard.press('Enter');
    const weekly = nextWeekly(7, 30, [1, 3]);
    const registered = `定时任务已登记：#2，下次执行 ${weekly}`;
    await waitText(
      page,
      `${card} .tasks-section output .said`,
      new RegExp(`^Task #2 added\\. The terminal replied: ${registered}$`),
    );
    assert.deepEqual(
      await page.$eval(`${card} tr[data-task="2"]`, (tr) => ({
        when: tr.querySelector('.when').textContent,
        next: tr.querySelector('.next-run').textContent,
      })),
      { when: 'weekly on Mon, Wed at 07:30 UTC', next: `${weekly} UTC` },
    );
    assert.deepEqual(await terminalTaskIds(), [1, 2]);
    const steps = [
      {
        key: 'switch-2',
        says: `^Task #2 switched off\\. The terminal replied: 定时任务已删除：#2$`,
        state: 'off',
        ids: [1],
      },
      {
        key: 'switch-2',
        says: `^Task #2 switched on\\. The terminal replied: ${registered}$`,
        state: 'on',
        ids: [1, 2],
      },
      { tabs: 2, key: 'delete-2', confirm: false, says: '^Task #2 kept\\.$', state: 'on', ids: [1, 2] },
      {
        key: 'delete-2',
        confirm: true,
        says: '^Task #2 deleted\\. The terminal replied: 定时任务已删除：#2$',
        state: null,
        ids: [1],
      },
    ];
    const dialogs = [];
    let confirmAnswer = null;
    page.on('dialog', (d) => {
      dialogs.push({ type: d.type(), message: d.message() });
      if (confirmAnswer) d.accept();
      else d.dismiss();
    });
    await page.focus(`${card} [data-key="switch-2"]`);
    for (const step of steps) {
      for (let i = 0; i < (step.tabs ?? 0); i++) await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.key), step.key);
      const commandsBefore = (await sim.mqtt()).filter((m) => m.topic === 'wol/demo').length;
      confirmAnswer = step.confirm ?? null;
      dialogs.length = 0;
      await page.keyboard.press('Enter');
      await waitText(page, `${card} .tasks-section output .said`, new RegExp(step.says));
      assert.deepEqual(
        dialogs,
        step.confirm === undefined
          ? []
          : [
              {
                type: 'confirm',
                message:
                  "Delete task #2 (lab pc, aa:bb:cc:dd:ee:01, weekly on Mon, Wed at 07:30 UTC)? It leaves the service's list and the terminal's schedule.",
              },
            ],
        'Delete asks once, and only Delete asks',
      );
      if (step.state) await waitText(page, `${card} tr[data-task="2"] .state`, new RegExp(`^${step.state}$`));
      else
        await page.waitForFunction(
          (sel) => !document.querySelector(sel),
          { timeout: 10000 },
          `${card} tr[data-task="2"]`,
        );
      await waitUntil(
        async () => JSON.stringify(await terminalTaskIds()) === JSON.stringify(step.ids),
        10000,
        `the terminal's tasks ${step.ids}`,
      );
      if (step.confirm === false) {
        assert.equal(
          (await sim.mqtt()).filter((m) => m.topic === 'wol/demo').length,
          commandsBefore,
          'a delete answered no sends nothing',
        );
      }
    }

    // A machine added by hand, with its IP address, and a task changed in place to it: the
    // task command goes out with the same id, and the terminal's copy is replaced.
    await page.focus(`${card} form.machine input[name=name]`);
    await page.keyboard.type('nas');
    await page.keyboard.press('Tab');
    await page.keyboard.type('AA-BB-CC-DD-EE-02');
    await page.keyboard.press('Tab');
    await page.keyboard.type('192.168.1.20');
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .machines-section output`, /^nas \(aa:bb:cc:dd:ee:02, 192\.168\.1\.20\) saved\.$/);
    assert.deepEqual(
      (await sim.call('GET', '/machines')).find((m) => m.name === 'nas'),
      { name: 'nas', mac: 'aa:bb:cc:dd:ee:02', ip: '192.168.1.20' },
    );
    await page.focus(`${card} [data-key="edit-1"]`);
    await page.keyboard.press('Enter');
    assert.deepEqual(
      await page.$eval(`${card} form.add-task`, (f) => ({
        heading: document.getElementById(f.getAttribute('aria-labelledby')).textContent,
        mac: f.elements.mac.value,
        picked: f.elements.machine.value,
        button: f.querySelector('button[type=submit]').textContent,
      })),
      { heading: 'Change task #1', mac: 'aa:bb:cc:dd:ee:01', picked: 'aa:bb:cc:dd:ee:01', button: 'Save task #1' },
    );
    await page.waitForSelector(`${card} form.add-task select[name=machine] option[value="aa:bb:cc:dd:ee:02"]`);
    await page.select(`${card} form.add-task select[name=machine]`, 'aa:bb:cc:dd:ee:02');
    await page.select(`${card} form.add-task select[name=type]`, 'weekly');
    await page.$eval(`${card} form.add-task input[name=run_time]`, (e) => {
      e.value = '';
    });
    await page.focus(`${card} form.add-task input[name=run_time]`);
    await page.keyboard.type('18:45');
    await page.focus(`${card} form.add-task input[name=week_days][value="5"]`);
    await page.keyboard.press('Space');
    const commandsBeforeEdit = (await sim.mqtt()).filter((m) => m.topic === 'wol/demo').length;
    await page.keyboard.press('Enter');
    const friday = nextWeekly(18, 45, [5]);
    await waitText(
      page,
      `${card} .tasks-section output .said`,
      new RegExp(`^Task #1 changed\\. The terminal replied: 定时任务已登记：#1，下次执行 ${friday}$`),
    );
    const sent = (await sim.mqtt()).filter((m) => m.topic === 'wol/demo').slice(commandsBeforeEdit);
    assert.deepEqual(
      sent.map((m) => JSON.parse(m.payload)).map((c) => [c.code, c.task?.id, c.task?.mac]),
      [[100020, 1, 'aa:bb:cc:dd:ee:02']],
    );
    const [changed, ...more] = JSON.parse(readFileSync(join(t.dir, 'tasks_local.json'), 'utf8')).tasks;
    assert.deepEqual(more, [], "the terminal's schedule holds the one task");
    assert.deepEqual(
      [changed.id, changed.mac, changed.showname, changed.type, changed.run_time, changed.week_days, changed.next_run],
      [1, 'aa:bb:cc:dd:ee:02', 'nas', 'weekly', '18:45', '5', friday],
    );
    assert.deepEqual(
      (await sim.tasks()).map((task) => [task.id, task.mac, task.type]),
      [[1, 'aa:bb:cc:dd:ee:02', 'weekly']],
    );
    await waitText(page, `${card} tr[data-task="1"] .state`, /^on$/);
    assert.deepEqual(
      await page.$eval(`${card} tr[data-task="1"]`, (tr) => ({
        when: tr.querySelector('.when').textContent,
        next: tr.querySelector('.next-run').textContent,
        last: tr.querySelector('.last-run').textContent,
      })),
      { when: 'weekly on Fri at 18:45 UTC', next: `${friday} UTC`, last: 'not run yet' },
    );
    assert.equal(
      await page.$eval(
        `${card} form.add-task`,
        (f) => document.getElementById(f.getAttribute('aria-labelledby')).textContent,
      ),
      'Add a scheduled wake',
    );

    // Three consoles opened elsewhere (a page that went away without closing them, a script)
    // fill the terminal's three: the page lists them, says why its own is refused, and closes
    // one of them from its list, which makes room for its own.
    const others = [];
    for (let i = 0; i < 3; i++) {
      const open = openCommand(sshd);
      await sim.command(open);
      await waitUntil(
        async () => (await sim.consoleDown(open.sid)).some((m) => m.kind === 'opened'),
        15000,
        `console ${open.sid} to open`,
      );
      others.push(open.sid);
    }
    const listed = () =>
      page.$$eval(`${card} .open-consoles li`, (lis) => lis.map((li) => [li.dataset.sid, li.textContent]));
    await page.waitForFunction(
      (sel) => document.querySelectorAll(sel).length === 3,
      { timeout: 10000 },
      `${card} .open-consoles li`,
    );
    assert.deepEqual(
      (await listed()).map(([sid, text]) => [sid, text.replace(/\d\d:\d\d:\d\d/, 'HH:MM:SS')]),
      others.map((sid) => [sid, `${sid} as ${sshd.user}, asked for at HH:MM:SS UTC, open Close`]),
    );
    await page.$eval(
      `${card} form.open-console textarea[name=ssh_privkey]`,
      (e, v) => {
        e.value = v;
      },
      sshd.privateKeyText,
    );
    await page.focus(`${card} form.open-console input[name=ssh_user]`);
    await page.keyboard.type(sshd.user);
    await page.keyboard.press('Enter');
    await waitText(
      page,
      `${card} .console-section output`,
      /^The terminal refused the console: SSH 打开失败：SSH 会话数已达上限\(3\)In English: The console could not open: 3 consoles are open already, the most there can beClose one under "Open consoles of this terminal" and open it again\.$/,
    );
    await page.focus(`${card} [data-key="close-${others[0]}"]`);
    await page.keyboard.press('Enter');
    await waitText(
      page,
      `${card} .console-section output`,
      new RegExp(`^Console ${others[0]} closed: 用户断开In English: closed from the page$`),
    );
    assert.ok(
      (await sim.consoleDown(others[0])).some((m) => m.kind === 'closed' && m.reason === '用户断开'),
      'the terminal closed it',
    );
    await page.waitForFunction(
      (sel) => document.querySelectorAll(sel).length === 2,
      { timeout: 10000 },
      `${card} .open-consoles li`,
    );
    assert.deepEqual(
      (await listed()).map(([sid]) => sid),
      others.slice(1),
    );
    await page.$eval(`${card} form.open-console input[name=ssh_user]`, (e) => {
      e.value = '';
    });

    // A console logged in with the key; the emulator shows the shell's answers.
    await page.$eval(
      `${card} form.open-console textarea[name=ssh_privkey]`,
      (e, v) => {
        e.value = v;
      },
      sshd.privateKeyText,
    );
    await page.focus(`${card} form.open-console input[name=ssh_user]`);
    await page.keyboard.type(sshd.user);
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .console-section output`, /^Console open as /);
    assert.equal(
      await page.$eval(`${card} form.open-console textarea[name=ssh_privkey]`, (e) => e.value),
      '',
      'the key box is cleared once the console is open',
    );
    await page.waitForFunction(
      (sel) => document.querySelectorAll(sel).length === 3,
      { timeout: 10000 },
      `${card} .open-consoles li`,
    );
    const ownSid = await page.evaluate((jq) => window.wolPage.consoles.get(jq).sid, jiqima);
    assert.deepEqual(
      (await listed()).map(([sid, text]) => [sid, text.endsWith(', open (this page) Close')]),
      [...others.slice(1), ownSid].map((sid) => [sid, sid === ownSid]),
    );
    // The quotes keep the echoed command line from matching the answer.
    await page.keyboard.type('echo he""llo');
    await page.keyboard.press('Enter');
    await waitScreenLine(page, jiqima, 'hello');
    // Every printable character shows, the underscore (at the foot of the font's cell) too.
    const glyphLines = ['a_b__c under_score', ...asciiLines];
    await page.keyboard.type('echo a_b__c under_score');
    await page.keyboard.press('Enter');
    await page.keyboard.type(printAscii);
    await page.keyboard.press('Enter');
    await waitScreenLinesFrom(page, jiqima, asciiLines[0], asciiLines);
    assert.deepEqual(await unseenCharacters(page, card, jiqima, glyphLines), [], 'at 1280 px');
    await view.shot('browser-4-console');

    // A phone's width and a desktop's, with every part of the card filled (the host facts
    // unfolded, tasks, replies, the console): nothing is wider than the window. On the phone the
    // Wake button is on the first screen while the host facts are folded.
    assert.deepEqual(await tooWide(page, 390), []);
    const wakeBottom = await page.$eval(
      `${card} form.wake button`,
      (b) => b.getBoundingClientRect().bottom + window.scrollY,
    );
    assert.ok(wakeBottom <= 844, `the Wake button ends ${wakeBottom} px down the page`);
    await page.click(`${card} details.facts summary`);
    for (const width of [390, 1280]) {
      assert.deepEqual(await tooWide(page, width), [], `at ${width} px`);
      assert.deepEqual(await daysApart(page, card), [], `the week days at ${width} px`);
      assert.deepEqual(await formHeadings(page, card), ['Add a machine', 'Add a scheduled wake'], `at ${width} px`);
      assert.deepEqual(await unseenCharacters(page, card, jiqima, glyphLines), [], `the console at ${width} px`);
      await view.shot(`browser-4-width-${width}`);
    }
    await page.click(`${card} details.facts summary`);
    await page.evaluate((jq) => window.wolPage.consoles.get(jq).term.focus(), jiqima);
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
    // Output held back for a gap when the console closes is written, with the gap said in words.
    await page.evaluate((jq) => {
      const c = window.wolPage.consoles.get(jq);
      c.down({ sid: c.sid, skey: c.skey, ch: 'e', seq: 1000, data: btoa('Z') });
    }, jiqima);
    await page.keyboard.press('Enter');
    await waitText(page, `${card} .console-section output .said`, /^Console closed: 用户断开$/);
    await waitText(page, `${card} .console-section output .gloss`, /^In English: closed from the page$/);
    const tail = (await screenLines(page, jiqima)).filter((l) => l !== '').slice(-2);
    assert.match(tail[0], /^\[page: error output chunks \d+ to 999 never arrived; shown without them\]$/);
    assert.equal(tail[1], 'Z');

    // The update takes the program, not the Debian package: the field says so, and a .deb sent
    // all the same is refused by the terminal as no program, which the page explains.
    const fileInput = await page.$(`${card} form.update input[type=file]`);
    assert.equal(
      await page.$eval(`${card} form.update label`, (l) => l.textContent),
      'Program file (the wol-terminal binary, not the .deb)',
    );
    await fileInput.uploadFile(debianPackage());
    await page.focus(`${card} form.update input[name=version]`);
    await page.keyboard.type('9.9');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${card} ol.progress li[data-state="5"]`, { timeout: 60000 });
    assert.equal(
      await page.$eval(`${card} ol.progress li[data-state="5"] .gloss`, (e) => e.textContent),
      'In English: the download is not a program (perhaps an error page); update cancelled. The file sent was a Debian package (.deb): send the wol-terminal program itself (build/wol-terminal of a build, or /opt/wol-terminal/wol-terminal of an installed package).',
    );
    await view.shot('browser-6-update-deb');

    // An update to the second build: the file goes up through the page, the states come back.
    await page.$eval(`${card} form.update input[name=version]`, (e) => {
      e.value = '';
    });
    await fileInput.uploadFile(nextBinaryPath);
    await page.focus(`${card} form.update input[name=version]`);
    await page.keyboard.type('9.9');
    await page.keyboard.press('Enter');
    await waitText(
      page,
      `${card} .update-section output .said`,
      /^The terminal replied: 开始下载新版本 v9\.9 \.\.\.$/,
      60000,
    );
    await waitText(page, `${card} .update-section output .gloss`, /^In English: Downloading the new version v9\.9…$/);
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
    writeFileSync(
      join(t.dir, 'config.json'),
      JSON.stringify({ api_base: sim.base(), user: 'demo', ...sshConfig(ssh) }),
    );
    const run = startTerminal(t.bin, ['-n', '-b', '127.0.0.1'], { cwd: t.dir, env: { SSL_CERT_FILE: sim.ca } });
    await run.waitFor(/\[MQTT\] 连接成功，订阅主题：wol\/demo\n/, 20000, 'stderr');
    const { jiqima } = JSON.parse(readFileSync(join(t.dir, 'config.json'), 'utf8'));
    await waitOnline(sim, `wol/demo/Status/${jiqima}`);
    view = await openPage(sim.url);
    const { page } = view;
    const card = `article[data-jiqima="${jiqima}"]`;
    await waitText(page, `${card} h2 .status`, /^online \(since /);

    // The English beside the terminal's texts: whole texts, texts with numbers in them, a failure
    // whose cause is known too or not, and a text the page does not know (shown as it is).
    const glosses = [
      ['指令过于频繁，请稍后再试。', 'Refused: too frequent (one wake per 5 seconds); try again in a moment.'],
      ['本地无该任务，已确认：#9', 'The terminal had no task #9; the deletion is acknowledged.'],
      [
        'SSH 打开失败：SSH 会话数已达上限(3)',
        'The console could not open: 3 consoles are open already, the most there can be',
      ],
      [
        '升级失败：下载内容大小不符（期望 2000 实际 2048），已取消更新',
        'Update failed: the download has the wrong size (expected 2000 bytes, got 2048); update cancelled',
      ],
      [
        "升级失败：下载失败: Couldn't connect to server",
        "Update failed: the download failed: Couldn't connect to server",
      ],
      ['升级失败：某个新的原因', 'Update failed: 某个新的原因'],
      [
        '连接本机 sshd 失败：ssh: handshake failed: sshd 主机指纹不匹配：配置[SHA256:a=] 实际[SHA256:b=]，请核实 config.json 的 ssh_host_fingerprint',
        "connecting to the SSH server failed: ssh: handshake failed: the SSH server's host key is not the one recorded (recorded SHA256:a=, presented SHA256:b=); check ssh_host_fingerprint in config.json",
      ],
      [
        '新版本启动后 60 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本',
        'the new version did not pass its self-check within 60 s of starting (perhaps it cannot reach the service); the old version is back',
      ],
      ['一个页面不认识的回复', null],
    ];
    assert.deepEqual(
      await page.evaluate(
        (texts) => texts.map((t) => window.wolPage.gloss(t)),
        glosses.map(([zh]) => zh),
      ),
      glosses.map(([, en]) => en),
    );

    // Each question of the SSH server is a prompt with the focus in its field; Enter answers it.
    await page.focus(`${card} form.open-console input[name=ssh_user]`);
    await page.keyboard.type('operator');
    await page.keyboard.press('Enter');
    for (const [i, q] of questions.entries()) {
      await waitText(page, `${card} form.prompt:not([hidden]) label`, new RegExp(`^${q.prompt}$`));
      const field = await page.evaluate(() => ({
        type: document.activeElement.type,
        name: document.activeElement.name,
      }));
      assert.deepEqual(field, { type: q.echo ? 'text' : 'password', name: 'answer' }, `question ${i + 1}`);
      if (i === 0) await view.shot('browser-7-prompt');
      await page.keyboard.type(q.answer);
      await page.keyboard.press('Enter');
      if (i + 1 < questions.length)
        await page.waitForFunction(
          (sel, text) => document.querySelector(sel)?.textContent !== text,
          { timeout: 15000 },
          `${card} form.prompt label`,
          q.prompt,
        );
    }
    await waitText(page, `${card} .console-section output`, /^Console open as operator\.$/);
    assert.deepEqual(
      ssh.seen.auths.filter((a) => a.method === 'keyboard-interactive').map((a) => a.answers),
      [questions.map((q) => q.answer)],
    );
    const opened = await screenSize(page, jiqima);
    assert.deepEqual(
      { cols: ssh.seen.ptys[0].cols, rows: ssh.seen.ptys[0].rows },
      opened,
      "the pseudo-terminal has the emulator's size",
    );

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

    // Chunks held back for a gap are bounded: past the limit of held chunks, or once the gap has
    // stayed open for its time, the missing ones are given up, the console says so in words and
    // goes on. A chunk sent again after it was written is dropped; a gap that fills in time is
    // no gap; the error output has numbers of its own.
    await page.evaluate((jq) => {
      const c = window.wolPage.consoles.get(jq);
      const chunk = (seq, text, ch = 'o') => c.down({ sid: c.sid, skey: c.skey, ch, seq, data: btoa(text) });
      c.holdLimit = 3;
      c.gapSeconds = 0.5;
      chunk(2, 'again');
      for (const [seq, text] of [
        [7, 'G'],
        [8, 'H'],
        [9, 'I'],
        [10, 'J'],
      ])
        chunk(seq, text);
      chunk(12, 'L');
      setTimeout(() => {
        chunk(14, 'N');
        chunk(1, 'E', 'e');
        chunk(13, 'M');
      }, 1500);
    }, jiqima);
    await waitScreenLinesFrom(page, jiqima, 'ABCD', [
      'ABCD',
      '[page: output chunks 5 to 6 never arrived; shown without them]',
      'GHIJ',
      '[page: output chunk 11 never arrived; shown without it]',
      'LEMN',
    ]);

    // A narrower window makes a narrower console, and the SSH server hears of it.
    await page.setViewport({ width: 800, height: 1000 });
    await page.waitForFunction(
      (jq, cols) => window.wolPage.consoles.get(jq).term.cols < cols,
      { timeout: 10000 },
      jiqima,
      opened.cols,
    );
    const narrower = await screenSize(page, jiqima);
    await waitUntil(
      async () => JSON.stringify(ssh.seen.windowChanges.at(-1)) === JSON.stringify(narrower),
      10000,
      `the window change to ${JSON.stringify(narrower)}; the server saw ${JSON.stringify(ssh.seen.windowChanges)}`,
    );
    await view.shot('browser-8-console-narrow');

    // Leaving the page closes the console.
    const { sid } = await page.evaluate((jq) => ({ sid: window.wolPage.consoles.get(jq).sid }), jiqima);
    await page.goto('about:blank');
    await waitUntil(
      async () =>
        (await sim.call('GET', `/console/down?sid=${sid}`)).some((m) => m.kind === 'closed' && m.reason === '用户断开'),
      10000,
      'the console to close when the page goes away',
    );

    // Failures in words: a field the service refuses, a wake for a terminal that has gone
    // offline (refused at once: no command goes out, no wait for a reply), and a console for it
    // (the command goes out; no reply comes).
    await page.goto(sim.url);
    await waitText(page, `${card} h2 .status`, /^online \(since /);
    run.child.kill('SIGINT');
    await run.exited;
    await waitText(page, `${card} h2 .status`, /^offline \(since /);
    const cases = [
      {
        form: 'form.wake',
        field: 'input[name=mac]',
        text: 'not-a-mac',
        out: 'form.wake output',
        says: /^Failed: "not-a-mac" is not a MAC address/,
        commands: 0,
      },
      {
        form: 'form.wake',
        field: 'input[name=mac]',
        text: '01:23:45:67:89:ab',
        out: 'form.wake output',
        commands: 0,
        says: /^Failed: the terminal is offline, so nothing was sent; wake the machine once the terminal is back online$/,
      },
      {
        form: 'form.open-console',
        field: 'input[name=ssh_user]',
        text: 'operator',
        out: '.console-section output',
        says: /^The console did not open: no reply from the terminal within 3 s \(it is offline\)$/,
        commands: 1,
      },
    ];
    const commandCount = async () => (await sim.mqtt()).filter((m) => m.topic === 'wol/demo').length;
    for (const c of cases) {
      const before = await commandCount();
      await page.$eval(`${card} ${c.form} ${c.field}`, (e) => {
        e.value = '';
      });
      await page.focus(`${card} ${c.form} ${c.field}`);
      await page.keyboard.type(c.text);
      await page.keyboard.press('Enter');
      await waitText(page, `${card} ${c.out}`, c.says, 15000);
      assert.equal((await commandCount()) - before, c.commands, `commands sent for "${c.text}"`);
    }
    await view.shot('browser-9-offline');
    // The refused MAC address is answered with status 400 and the offline wake with 409, which
    // the browser logs.
    assert.deepEqual(
      view.errors.filter((e) => !/status of (400 \(Bad Request\)|409 \(Conflict\))/.test(e)),
      [],
    );
  } finally {
    await view?.close();
    t.cleanup();
    await sim.stop();
    await ssh.stop();
  }
});
