// The page: one card per terminal, kept up to date from cloudsim's event stream. Every action
// is one request to cloudsim, which answers with the terminal's reply or the failure in words.
import { Terminal } from '/vendor/xterm.mjs';
import { FitAddon } from '/vendor/addon-fit.mjs';
import { gloss } from '/gloss.js';

const cards = new Map(); // jiqima -> card
const consoles = new Map(); // sid -> ConsoleView
// For the browser tests and the curious: the consoles by terminal, and the English of the
// terminal's texts.
window.wolPage = { consoles: new Map(), gloss };

const WEEK_DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const STATES = {
  1: 'download starting',
  2: 'package received, being checked',
  3: 'new program in place, restarting',
  4: 'new program passed its self-check',
  5: 'failed',
};
const CLOSE_WAIT_SECONDS = 10;
// The terminal's reason when a download is no program, and what the page adds when the file
// sent was a Debian package.
const NOT_A_PROGRAM = /下载内容不是有效的程序文件/;
const DEB_NOTE =
  'The file sent was a Debian package (.deb): send the wol-terminal program itself (build/wol-terminal of a build, or /opt/wol-terminal/wol-terminal of an installed package).';
// The console's font: system monospace fonts whose glyphs all fit the emulator's cell. Each row
// of the emulator clips what reaches past it, and a row is as tall as the font's ascent and
// descent rounded to device pixels; at a device-pixel ratio of 1 that rounding cuts off the
// underscore, which sits at the very bottom of the descent. A little more than the font's own
// height keeps every character in its row.
const CONSOLE_FONTS = '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", monospace';
const CONSOLE_LINE_HEIGHT = 1.2;
// The host facts' names in the information upload, as the page names them.
const FACT_NAMES = {
  pcname: 'Device name',
  os: 'System',
  os_name: 'System name',
  os_structure: 'Architecture',
  cpu: 'Processor load',
  DeviceCore: 'Processor cores',
  moneny: 'Memory',
  DeviceMoneny: 'Memory (MB)',
  hostID: 'Host ID',
  app_ver: 'Terminal version',
  capabilities: 'Capabilities',
  other: 'Summary',
};

let ids = 0;
const nextId = (what) => `${what}-${++ids}`;
const pad2 = (n) => String(n).padStart(2, '0');
const localDate = (d) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
// "7:30" as "07:30"; other text unchanged (the service judges it).
const twoDigitHour = (time) => (/^\d:/.test(time) ? `0${time}` : time);

// An element with attributes (a "text" attribute sets the text) and children.
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
}

// A labelled field; returns [wrapper, input].
function field(label, attrs, tag = 'input') {
  const id = nextId('f');
  const input = el(tag, { id, ...attrs });
  return [el('div', { class: 'field' }, el('label', { for: id, text: label }), input), input];
}

// Sends one action to cloudsim; resolves to its JSON answer, or { error } in words.
async function act(path, body, init = {}) {
  let res;
  try {
    res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      ...init,
    });
  } catch (err) {
    return { error: `cloudsim did not answer (${err.message})` };
  }
  try {
    return await res.json();
  } catch {
    return { error: `cloudsim answered with status ${res.status} and no readable text` };
  }
}

// `lead` and one of the terminal's texts (marked as Chinese), with its English on a line of its
// own when the page knows it.
const endOfSentence = (text) => (/[.!?…]$/.test(text) ? ' ' : '. ');

// `more` is the page's own word on it, added to the English.
function saying(lead, text, more = '') {
  const english = gloss(text);
  return [
    el('span', { class: 'said' }, lead, el('span', { lang: 'zh-CN', text })),
    english === null
      ? null
      : el('span', {
          class: 'gloss',
          lang: 'en',
          text: `In English: ${english}${more ? `${endOfSentence(english)}${more}` : ''}`,
        }),
  ];
}

// Shows an action's outcome in `out`: the terminal's reply text or the failure.
function show(out, result, prefix = '') {
  out.classList.toggle(
    'failed',
    !!result.error || (result.reply && result.reply.code !== undefined && result.reply.code !== 0),
  );
  if (result.error) out.replaceChildren(el('span', { class: 'said', text: `${prefix}Failed: ${result.error}` }));
  else if (result.reply) out.replaceChildren(...saying(`${prefix}The terminal replied: `, String(result.reply.msg)));
  else out.replaceChildren(el('span', { class: 'said', text: prefix || 'Done.' }));
}

// Says `text` in `out` (the page's own words).
function tell(out, text, failed = false) {
  out.replaceChildren(el('span', { class: 'said', text }));
  out.classList.toggle('failed', failed);
}

// Runs `work` with the form's buttons disabled and a note that it is waiting.
async function busy(form, out, work) {
  const buttons = [...form.querySelectorAll('button')];
  for (const b of buttons) b.disabled = true;
  tell(out, 'Waiting for the terminal…');
  try {
    await work();
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

// ---- Times --------------------------------------------------------------------------------------

// The service's time zone (an IANA name such as "Asia/Shanghai"; '' when it did not say), from
// the snapshot: the task list's times, and the times a task form takes, are the service's.
let serviceZone = '';

// The short name of time zone `zone` (the browser's own when undefined) at the moment `ms`:
// "UTC", "CET", "GMT+8".
function zoneName(ms, zone) {
  try {
    const parts = new Intl.DateTimeFormat('en-GB', { timeZone: zone, timeZoneName: 'short' }).formatToParts(
      new Date(ms),
    );
    return parts.find((p) => p.type === 'timeZoneName')?.value ?? zone;
  } catch (err) {
    if (!(err instanceof RangeError)) throw err;
    return zone; // a zone this browser does not know: its name as the service gave it
  }
}

// The browser's times (when the page heard of something), with the browser's zone.
const clock = (ms) => `${new Date(ms).toLocaleTimeString('en-GB')} ${zoneName(ms)}`;
const stamp = (ms) => {
  const d = new Date(ms);
  return `${d.toLocaleDateString('en-CA')} ${d.toLocaleTimeString('en-GB')} ${zoneName(ms)}`;
};
// The service's zone by its short name at about `ms`.
const serviceZoneName = (ms = Date.now()) => (serviceZone ? zoneName(ms, serviceZone) : "the service's time");
// A wall-clock text of the service ("2025-03-04 07:30:00") with its zone. The text read as UTC
// is within a day of the moment it names, near enough to name the zone.
function serviceTime(text) {
  if (!text) return text;
  const at = Date.parse(`${text.replace(' ', 'T')}Z`);
  return `${text} ${serviceZoneName(Number.isNaN(at) ? Date.now() : at)}`;
}
// Today in the service's zone, as a date field wants it.
function serviceToday() {
  try {
    return new Intl.DateTimeFormat('en-CA', { timeZone: serviceZone || undefined }).format(new Date());
  } catch (err) {
    if (!(err instanceof RangeError)) throw err;
    return localDate(new Date());
  }
}

// ---- The terminal's machines --------------------------------------------------------------------

// A MAC address as the service keys its machines: lower case, colons.
const macKey = (mac) => mac.trim().toLowerCase().replace(/-/g, ':');
const machineLabel = (m) => `${m.name || m.mac} (${m.mac}${m.ip ? `, ${m.ip}` : ''})`;

// A choice of the terminal's machines that fills a form's MAC address and name fields (and
// follows what is typed there); hidden while the terminal has none. Returns the field, `follow`
// (which picks what the MAC address field holds) and its update from the terminal's list.
function machinePicker(macInput, nameInput) {
  const [pickField, pick] = field('Saved machine', { name: 'machine' }, 'select');
  let known = [];
  const follow = () => {
    pick.value = known.some((m) => m.mac === macKey(macInput.value)) ? macKey(macInput.value) : '';
  };
  pick.addEventListener('change', () => {
    const m = known.find((k) => k.mac === pick.value);
    if (!m) return;
    macInput.value = m.mac;
    nameInput.value = m.name;
  });
  macInput.addEventListener('input', follow);
  const update = (machines) => {
    known = machines;
    pick.replaceChildren(
      el('option', { value: '', text: '(another: type its MAC address)' }),
      ...machines.map((m) => el('option', { value: m.mac, text: machineLabel(m) })),
    );
    follow();
    pickField.hidden = machines.length === 0;
  };
  return { pickField, follow, update };
}

// The terminal's machines as the service keeps them (a wake or a task adds its machine), and the
// form that adds one or changes one.
function machinesSection(jiqima) {
  const list = el('ul', { class: 'machines' });
  const headingId = nextId('h');
  const heading = el('h4', { id: headingId, text: 'Add a machine' });
  const [nameField, name] = field('Name', { name: 'name', autocomplete: 'off', maxlength: '64' });
  const [macField, mac] = field('MAC address', {
    name: 'mac',
    autocomplete: 'off',
    required: true,
    placeholder: 'aa:bb:cc:dd:ee:ff',
  });
  const [ipField, ip] = field('IP address (optional)', {
    name: 'ip',
    autocomplete: 'off',
    placeholder: '192.168.1.20',
  });
  const save = el('button', { type: 'submit', text: 'Save machine' });
  const cancel = el('button', { type: 'button', text: 'Cancel', hidden: true });
  const out = el('output', { class: 'reply', role: 'status' });
  const form = el(
    'form',
    { class: 'machine', 'aria-labelledby': headingId },
    nameField,
    macField,
    ipField,
    save,
    cancel,
  );
  let editing = null; // the MAC address of the machine being changed
  const setMode = (m) => {
    editing = m?.mac ?? null;
    heading.textContent = m ? `Change machine ${m.name || m.mac}` : 'Add a machine';
    save.textContent = m ? 'Save changes' : 'Save machine';
    cancel.hidden = !m;
    name.value = m?.name ?? '';
    mac.value = m?.mac ?? '';
    ip.value = m?.ip ?? '';
  };
  cancel.addEventListener('click', () => {
    setMode(null);
    tell(out, 'Nothing changed.');
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const machine = { name: name.value.trim(), mac: mac.value.trim(), ip: ip.value.trim() };
    const result = await act('/api/machines/save', { jiqima, machine, was: editing });
    if (result.error) return show(out, result);
    tell(out, `${machineLabel(result.machine)} saved.`);
    setMode(null);
  });
  const update = (t) => {
    const key = document.activeElement?.dataset?.key;
    list.replaceChildren(
      ...(t.machines.length
        ? t.machines.map((m) => {
            const edit = el('button', { type: 'button', 'data-key': `edit-machine-${m.mac}`, text: 'Change' });
            edit.addEventListener('click', () => {
              setMode(m);
              name.focus();
            });
            const del = el('button', { type: 'button', 'data-key': `delete-machine-${m.mac}`, text: 'Delete' });
            del.addEventListener('click', async () => {
              const result = await act('/api/machines/delete', { jiqima, mac: m.mac });
              if (result.error) show(out, result);
              else tell(out, `${machineLabel(m)} taken off the list.`);
            });
            return el(
              'li',
              { 'data-mac': m.mac },
              el('span', { class: 'machine-name', text: m.name || '(no name)' }),
              ' ',
              el('code', { text: m.mac }),
              m.ip ? ` ${m.ip} ` : ' ',
              el('span', { class: 'machine-actions' }, edit, ' ', del),
            );
          })
        : [el('li', { text: 'None yet: a wake or a task adds its machine, or add one below.' })]),
    );
    if (key) list.querySelector(`[data-key="${key}"]`)?.focus();
  };
  return {
    parts: [el('section', { class: 'machines-section' }, el('h3', { text: 'Machines' }), list, heading, form, out)],
    update,
  };
}

// ---- One terminal -------------------------------------------------------------------------------

function schedule(t) {
  if (t.type === 'once') return `once, ${serviceTime(t.exec_time || t.next_run)}`;
  if (t.type === 'daily') return `daily at ${t.run_time} ${serviceZoneName()}`;
  const days = String(t.week_days)
    .split(',')
    .map((d) => WEEK_DAYS[Number(d) - 1])
    .filter(Boolean)
    .join(', ');
  return `weekly on ${days} at ${t.run_time} ${serviceZoneName()}`;
}

// The card's heading (name and status) and the line with the machine code and the account.
function cardHead(jiqima) {
  const h = el('h2', {}, el('span', { class: 'name' }), ' ', el('span', { class: 'status', role: 'status' }));
  const id = el(
    'p',
    { class: 'jiqima' },
    'Machine code ',
    el('code', { text: jiqima }),
    ', account ',
    el('span', { class: 'user' }),
  );
  const update = (t) => {
    const name = t.facts.find(([k]) => k === 'pcname')?.[1] || t.jiqima;
    h.querySelector('.name').textContent = name;
    const s = h.querySelector('.status');
    s.className = `status ${t.status.online === true ? 'online' : t.status.online === false ? 'offline' : 'unknown'}`;
    s.textContent =
      t.status.online === true
        ? `online (since ${clock(t.status.since)})`
        : t.status.online === false
          ? `offline (since ${clock(t.status.since)})`
          : 'no status yet';
    id.querySelector('.user').textContent = t.user;
  };
  return { parts: [h, id], update };
}

// The host facts of the last information upload; folded at first, so that Wake is near the top.
function factsSection() {
  const facts = el(
    'details',
    { class: 'facts' },
    el('summary', { text: 'Host facts' }),
    el('p', { class: 'facts-at' }),
    el('dl'),
  );
  const update = (t) => {
    facts.querySelector('.facts-at').textContent = t.factsAt
      ? `From the upload at ${stamp(t.factsAt)}.`
      : 'Nothing uploaded yet.';
    facts
      .querySelector('dl')
      .replaceChildren(
        ...t.facts.flatMap(([k, v]) => [
          el('dt', { 'data-key': k, text: FACT_NAMES[k] ?? k }),
          el('dd', {}, el('pre', { text: String(v) })),
        ]),
      );
  };
  return { parts: [facts], update };
}

function wakeSection(jiqima) {
  const [wakeMacField, wakeMac] = field('MAC address', {
    name: 'mac',
    autocomplete: 'off',
    required: true,
    placeholder: 'aa:bb:cc:dd:ee:ff',
  });
  const [wakeNameField, wakeName] = field('Name to remember it by (optional)', {
    name: 'name',
    autocomplete: 'off',
    maxlength: '64',
  });
  const picker = machinePicker(wakeMac, wakeName);
  const wakeOut = el('output', { class: 'reply', role: 'status' });
  const wakeForm = el(
    'form',
    { class: 'wake' },
    picker.pickField,
    wakeMacField,
    wakeNameField,
    el('button', { type: 'submit', text: 'Wake' }),
    wakeOut,
  );
  wakeForm.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(wakeForm, wakeOut, async () => {
      const result = await act('/api/wake', { jiqima, mac: wakeMac.value.trim(), name: wakeName.value.trim() });
      show(wakeOut, result);
    });
  });
  return {
    parts: [el('section', { class: 'wake-section' }, el('h3', { text: 'Wake a machine' }), wakeForm)],
    update: (t) => picker.update(t.machines),
  };
}

// The form that adds a task, or changes one in place; its outcome goes to `taskOut`. Returns the
// form's heading and the form, its update from the snapshot, and `edit(task)`, which fills it
// with a task of the list to change.
function taskForm(jiqima, taskOut) {
  const headingId = nextId('h');
  const heading = el('h4', { id: headingId, text: 'Add a scheduled wake' });
  const [taskMacField, taskMac] = field('MAC address', {
    name: 'mac',
    autocomplete: 'off',
    required: true,
    placeholder: 'aa:bb:cc:dd:ee:ff',
  });
  const [taskNameField, taskName] = field('Machine name', { name: 'showname', autocomplete: 'off', maxlength: '64' });
  const picker = machinePicker(taskMac, taskName);
  const [typeField, type] = field('Repeats', { name: 'type' }, 'select');
  type.append(
    el('option', { value: 'once', text: 'once' }),
    el('option', { value: 'daily', text: 'daily' }),
    el('option', { value: 'weekly', text: 'weekly' }),
  );
  // Times are typed as 24-hour text: the browser's own time pickers follow its locale, which
  // may be a 12-hour one. They are the service's wall-clock times, in its zone.
  const [atDateField, atDate] = field('Date', {
    name: 'at_date',
    type: 'date',
    required: true,
    value: serviceToday(),
  });
  const [atTimeField, atTime] = field('', {
    name: 'at_time',
    required: true,
    autocomplete: 'off',
    inputmode: 'numeric',
    placeholder: '07:30',
    size: '8',
    pattern: '([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?',
    title: '24-hour time, such as 07:30 or 19:45:00',
  });
  const atField = el('div', { class: 'field-group' }, atDateField, atTimeField);
  const [timeField, runTime] = field('', {
    name: 'run_time',
    required: true,
    autocomplete: 'off',
    inputmode: 'numeric',
    placeholder: '07:30',
    size: '6',
    pattern: '([01]?[0-9]|2[0-3]):[0-5][0-9]',
    title: '24-hour time, such as 07:30 or 19:45',
  });
  const labelTimes = () => {
    const zone = serviceZoneName();
    atTimeField.querySelector('label').textContent = `Time (24-hour, HH:MM or HH:MM:SS, ${zone})`;
    timeField.querySelector('label').textContent = `Time (24-hour, HH:MM, ${zone})`;
  };
  labelTimes();
  // Each box inside its label, so that the two never land on two lines.
  const dayBoxes = WEEK_DAYS.map((d, i) => el('input', { type: 'checkbox', name: 'week_days', value: String(i + 1) }));
  const daysField = el(
    'fieldset',
    { class: 'days' },
    el('legend', { text: 'Week days' }),
    ...dayBoxes.map((box, i) => el('label', { class: 'day' }, box, ` ${WEEK_DAYS[i]}`)),
  );
  const showTypeFields = () => {
    const v = type.value;
    atField.hidden = v !== 'once';
    atDate.disabled = v !== 'once';
    atTime.disabled = v !== 'once';
    timeField.hidden = v === 'once';
    runTime.disabled = v === 'once';
    daysField.hidden = v !== 'weekly';
    daysField.disabled = v !== 'weekly';
  };
  type.addEventListener('change', showTypeFields);
  showTypeFields();
  const submit = el('button', { type: 'submit', text: 'Add task' });
  const cancel = el('button', { type: 'button', text: 'Cancel', hidden: true });
  const form = el(
    'form',
    { class: 'add-task', 'aria-labelledby': headingId },
    picker.pickField,
    taskMacField,
    taskNameField,
    typeField,
    atField,
    timeField,
    daysField,
    submit,
    cancel,
  );
  let editing = null; // the id of the task being changed
  const setMode = (task) => {
    editing = task?.id ?? null;
    heading.textContent = task ? `Change task #${task.id}` : 'Add a scheduled wake';
    submit.textContent = task ? `Save task #${task.id}` : 'Add task';
    cancel.hidden = !task;
  };
  const edit = (task) => {
    setMode(task);
    taskMac.value = task.mac;
    taskName.value = task.showname;
    type.value = task.type;
    if (task.type === 'once') {
      const [date, time] = String(task.exec_time || task.next_run).split(' ');
      atDate.value = date;
      atTime.value = time ?? '';
    } else {
      runTime.value = task.run_time;
    }
    const days = String(task.week_days).split(',');
    for (const box of dayBoxes) box.checked = days.includes(box.value);
    showTypeFields();
    picker.follow();
    heading.scrollIntoView({ block: 'nearest' });
    taskMac.focus();
    tell(taskOut, `Changing task #${task.id}: save it, or cancel.`);
  };
  cancel.addEventListener('click', () => {
    tell(taskOut, `Task #${editing} left as it was.`);
    setMode(null);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const id = editing;
    busy(form, taskOut, async () => {
      const task = {
        mac: taskMac.value.trim(),
        showname: taskName.value.trim(),
        type: type.value,
        at: `${atDate.value}T${twoDigitHour(atTime.value.trim())}`,
        run_time: twoDigitHour(runTime.value.trim()),
        week_days: dayBoxes.filter((box) => box.checked).map((box) => Number(box.value)),
      };
      if (id === null) {
        const result = await act('/api/tasks/add', { jiqima, task });
        show(taskOut, result, result.id ? `Task #${result.id} added. ` : '');
        return;
      }
      const result = await act('/api/tasks/edit', { jiqima, id, task });
      if (result.off) tell(taskOut, `Task #${id} changed; it is off, so the terminal gets it when it is switched on.`);
      else show(taskOut, result, result.id ? `Task #${id} changed. ` : '');
      if (result.off || result.reply) setMode(null);
    });
  });
  const update = (t) => {
    picker.update(t.machines);
    labelTimes();
  };
  return { parts: [heading, form], update, edit };
}

// One row of the task list. `taskAction(path, body, prefix)` runs a row's button; the row says
// in `taskOut` when a delete is called off; `edit(task)` puts the task into the form to change.
function taskRow(task, taskAction, taskOut, edit) {
  const on = task.status === 1;
  // A one-off task that has run is done: it has no next run, and switching it on again
  // would only run it once more at once.
  const done = task.type === 'once' && task.lastRun !== null;
  const ran = task.lastRun ? `${stamp(task.lastRun.at)}: ${task.lastRun.ok ? 'ok' : 'failed'}` : 'not run yet';
  const [said, english] = task.lastRun?.detail ? saying(' (', task.lastRun.detail) : [null, null];
  const last = said ? [ran, said, ')', english] : [ran];
  const toggle = done
    ? null
    : el('button', { type: 'button', 'data-key': `switch-${task.id}`, text: on ? 'Switch off' : 'Switch on' });
  toggle?.addEventListener('click', () =>
    taskAction('/api/tasks/switch', { id: task.id, on: !on }, `Task #${task.id} switched ${on ? 'off' : 'on'}. `),
  );
  const change = el('button', { type: 'button', 'data-key': `edit-${task.id}`, text: 'Change' });
  change.addEventListener('click', () => edit(task));
  const del = el('button', { type: 'button', 'data-key': `delete-${task.id}`, text: 'Delete' });
  del.addEventListener('click', () => {
    const what = `${task.showname ? `${task.showname}, ` : ''}${task.mac}, ${schedule(task)}`;
    if (
      !window.confirm(`Delete task #${task.id} (${what})? It leaves the service's list and the terminal's schedule.`)
    ) {
      tell(taskOut, `Task #${task.id} kept.`);
      return;
    }
    taskAction('/api/tasks/delete', { id: task.id }, `Task #${task.id} deleted. `);
  });
  const cell = (label, content, attrs = {}) =>
    el('td', { 'data-label': label, ...attrs }, ...[].concat(content).filter((c) => c !== null));
  return el(
    'tr',
    { 'data-task': String(task.id) },
    cell('#', String(task.id)),
    cell('Machine', task.showname),
    cell('MAC', task.mac),
    cell('When', schedule(task), { class: 'when' }),
    cell('Next run', done ? '—' : serviceTime(task.next_run), { class: 'next-run' }),
    cell('State', done ? 'done' : on ? 'on' : 'off', { class: 'state' }),
    cell('Last run', last, { class: 'last-run' }),
    cell('Actions', [toggle, toggle ? ' ' : null, change, ' ', del], { class: 'actions' }),
  );
}

// The service's task list of the terminal and the form that adds to it or changes one.
function tasksSection(jiqima) {
  const tasksBody = el('tbody');
  const tasksTable = el(
    'table',
    { class: 'tasks' },
    el('caption', { text: "Scheduled wakes (the service's list)" }),
    el(
      'thead',
      {},
      el(
        'tr',
        {},
        ...['#', 'Machine', 'MAC', 'When', 'Next run', 'State', 'Last run', 'Actions'].map((c) =>
          el('th', { scope: 'col', text: c }),
        ),
      ),
    ),
    tasksBody,
  );
  const taskOut = el('output', { class: 'reply', role: 'status' });
  const form = taskForm(jiqima, taskOut);
  // The row's buttons stay enabled (a disabled button loses the focus, and the list is redrawn
  // while the action runs); the output says what is going on.
  const taskAction = async (path, body, prefix) => {
    tell(taskOut, 'Waiting for the terminal…');
    show(taskOut, await act(path, { jiqima, ...body }), prefix);
  };
  const update = (t) => {
    form.update(t);
    const key = document.activeElement?.dataset?.key;
    tasksBody.replaceChildren(
      ...(t.tasks.length
        ? t.tasks.map((task) => taskRow(task, taskAction, taskOut, form.edit))
        : [el('tr', {}, el('td', { colspan: '8', text: 'No tasks.' }))]),
    );
    if (key) tasksBody.querySelector(`[data-key="${key}"]`)?.focus();
  };
  return {
    parts: [
      el('section', { class: 'tasks-section' }, el('h3', { text: 'Schedules' }), tasksTable, ...form.parts, taskOut),
    ],
    update,
  };
}

// The console's form and screen; `card.parts` gets what its ConsoleView works with.
function consoleSection(card) {
  const [userField, sshUser] = field('User name', { name: 'ssh_user', autocomplete: 'username', required: true });
  const [passField, sshPass] = field('Password or key passphrase (optional)', {
    name: 'ssh_pass',
    type: 'password',
    autocomplete: 'current-password',
  });
  const [keyField, sshKey] = field(
    'Private key (optional)',
    { name: 'ssh_privkey', rows: '3', spellcheck: 'false' },
    'textarea',
  );
  const consoleOut = el('output', { class: 'reply', role: 'status' });
  const openForm = el(
    'form',
    { class: 'open-console' },
    userField,
    passField,
    keyField,
    el('button', { type: 'submit', text: 'Open console' }),
  );
  const screen = el('div', { class: 'screen', hidden: true });
  const [promptField, promptInput] = field('', { name: 'answer', autocomplete: 'off' });
  const promptForm = el(
    'form',
    { class: 'prompt', hidden: true },
    promptField,
    el('button', { type: 'submit', text: 'Answer' }),
  );
  const closeButton = el('button', { type: 'button', class: 'close-console', hidden: true, text: 'Close console' });
  const [sessions, updateSessions] = openConsoles(card, consoleOut);
  const consoleHelp = el('p', {
    class: 'help',
    hidden: true,
    text: 'Keys typed in the console go to the remote shell; Alt+Q moves the focus out of it to "Close console".',
  });
  card.parts = {
    openForm,
    consoleOut,
    screen,
    promptForm,
    promptField,
    promptInput,
    closeButton,
    consoleHelp,
    sshUser,
    sshPass,
    sshKey,
  };
  openForm.addEventListener('submit', (e) => {
    e.preventDefault();
    if (card.consoleView && !card.consoleView.closed) {
      tell(consoleOut, 'A console of this terminal is already open here; close it first.');
      return;
    }
    card.consoleView?.term?.dispose();
    card.consoleView = new ConsoleView(card);
    card.consoleView.open();
  });
  return {
    parts: [
      el(
        'section',
        { class: 'console-section' },
        el('h3', { text: 'Console' }),
        openForm,
        consoleOut,
        promptForm,
        screen,
        consoleHelp,
        closeButton,
        sessions,
      ),
    ],
    update: updateSessions,
  };
}

// The terminal's open consoles as the service knows them, this page's and any other's (another
// tab, a page that went away without closing its own, a script), each with a button that closes
// it: the terminal keeps at most three. Returns the list and its update from the snapshot.
function openConsoles(card, consoleOut) {
  const list = el('ul', { class: 'sessions' });
  const part = el('div', { class: 'open-consoles' }, el('h4', { text: 'Open consoles of this terminal' }), list);
  const closeOther = async (sid) => {
    tell(consoleOut, `Closing console ${sid}…`);
    const result = await act('/api/console/close', { jiqima: card.jiqima, sid });
    if (result.closed !== undefined) {
      consoleOut.replaceChildren(...saying(`Console ${sid} closed: `, result.closed));
      consoleOut.classList.remove('failed');
    } else {
      show(consoleOut, result);
    }
  };
  const update = (t) => {
    const own = card.consoleView && !card.consoleView.closed ? card.consoleView.sid : null;
    const key = document.activeElement?.dataset?.key;
    part.hidden = t.consoles.length === 0;
    list.replaceChildren(
      ...t.consoles.map((c) => {
        const button = el('button', { type: 'button', 'data-key': `close-${c.sid}`, text: 'Close' });
        button.addEventListener('click', () => (c.sid === own ? card.consoleView.close() : closeOther(c.sid)));
        const state = c.state === 'open' ? 'open' : 'logging in';
        return el(
          'li',
          { 'data-sid': c.sid },
          el('code', { text: c.sid }),
          ` as ${c.sshUser}, asked for at ${clock(c.at)}, ${state}${c.sid === own ? ' (this page)' : ''} `,
          button,
        );
      }),
    );
    if (key) list.querySelector(`[data-key="${key}"]`)?.focus();
  };
  return [part, update];
}

// The update form and the progress the terminal reports of the last update offered.
function updateSection(jiqima) {
  // The terminal replaces its program file with what it downloads, so it takes the program
  // itself: a Debian package is refused as "not a program".
  const [fileField, file] = field('Program file (the wol-terminal binary, not the .deb)', {
    name: 'package',
    type: 'file',
    required: true,
  });
  const [versionField, version] = field('Its version', {
    name: 'version',
    type: 'number',
    step: '0.1',
    min: '0.1',
    required: true,
    placeholder: '9.9',
  });
  const updateOut = el('output', { class: 'reply', role: 'status' });
  const progress = el('ol', { class: 'progress', 'aria-live': 'polite' });
  const updateForm = el(
    'form',
    { class: 'update' },
    fileField,
    versionField,
    el('button', { type: 'submit', text: 'Send update' }),
  );
  updateForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const chosen = file.files[0];
    if (!chosen) {
      tell(updateOut, 'Choose the program file first.');
      return;
    }
    busy(updateForm, updateOut, async () => {
      const q = new URLSearchParams({ jiqima, version: version.value, file: chosen.name });
      tell(updateOut, `Uploading ${chosen.name} (${chosen.size} bytes) and waiting for the terminal…`);
      const result = await act(`/api/upgrade?${q}`, undefined, {
        body: chosen,
        headers: { 'Content-Type': 'application/octet-stream' },
      });
      show(updateOut, result);
    });
  });
  const update = (t) => {
    const u = t.upgrade;
    progress.replaceChildren(
      ...(u
        ? [
            el('li', {
              class: 'sent',
              text: `${clock(u.at)}: ${u.file} (${u.size} bytes, v${u.version}) offered to the terminal`,
            }),
            ...u.states.map((p) =>
              el(
                'li',
                { 'data-state': String(p.state) },
                `${clock(p.at)}: state ${p.state}, ${STATES[p.state] ?? 'unknown state'}`,
                ...(p.reason
                  ? saying(': ', p.reason, u.debianPackage && NOT_A_PROGRAM.test(p.reason) ? DEB_NOTE : '')
                  : []),
              ),
            ),
          ]
        : []),
    );
  };
  return {
    parts: [el('section', { class: 'update-section' }, el('h3', { text: 'Update' }), updateForm, updateOut, progress)],
    update,
  };
}

// One terminal's card: its sections in page order, each redrawn from the snapshot.
function makeCard(jiqima) {
  const card = { jiqima, el: null, consoleView: null, parts: null };
  const sections = [
    cardHead(jiqima),
    factsSection(),
    wakeSection(jiqima),
    machinesSection(jiqima),
    tasksSection(jiqima),
    consoleSection(card),
    updateSection(jiqima),
  ];
  card.el = el('article', { class: 'terminal', 'data-jiqima': jiqima }, ...sections.flatMap((s) => s.parts));
  card.update = (t) => {
    for (const s of sections) s.update?.(t);
  };
  return card;
}

// ---- Console ------------------------------------------------------------------------------------

function bytesOf(b64) {
  const text = atob(b64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

class ConsoleView {
  constructor(card) {
    this.card = card;
    this.p = card.parts;
    this.sid = `web-${crypto.getRandomValues(new Uint32Array(2)).join('')}`;
    this.skey = '';
    this.opened = false;
    this.closed = false;
    this.queue = [];
    this.sending = false;
    // Output chunks wait here until the ones before them (by seq) have been written, but not
    // without end: past `holdLimit` chunks of one stream, or after `gapSeconds` with the gap
    // still open, the missing ones are given up as lost, the console says so in words, and the
    // output goes on after them.
    this.next = { o: 1, e: 1 };
    this.early = { o: new Map(), e: new Map() };
    this.gapTimers = { o: null, e: null };
    this.holdLimit = 256;
    this.gapSeconds = 10;
  }

  say(text, failed = false) {
    tell(this.p.consoleOut, text, failed);
  }

  // Says `lead` and one of the terminal's texts, with its English when the page knows it.
  sayTerminal(lead, text, failed) {
    this.p.consoleOut.replaceChildren(...saying(lead, text));
    this.p.consoleOut.classList.toggle('failed', failed);
  }

  async open() {
    const { screen, closeButton, consoleHelp, sshUser, sshPass, sshKey } = this.p;
    screen.replaceChildren();
    screen.hidden = false;
    this.term = new Terminal({
      cursorBlink: true,
      fontFamily: CONSOLE_FONTS,
      fontSize: 14,
      lineHeight: CONSOLE_LINE_HEIGHT,
      scrollback: 5000,
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(screen);
    this.fit.fit();
    this.term.attachCustomKeyEventHandler((e) => {
      if (e.type === 'keydown' && e.altKey && (e.key === 'q' || e.key === 'Q')) {
        closeButton.focus();
        return false;
      }
      return true;
    });
    this.term.onData((data) => {
      if (this.opened && !this.closed) this.up({ data });
    });
    this.term.onResize(({ cols, rows }) => {
      if (this.skey && !this.closed) this.up({ resize: [rows, cols] });
    });
    this.resizer = new ResizeObserver(() => {
      if (!this.closed) this.fit.fit();
    });
    this.resizer.observe(screen);
    consoles.set(this.sid, this);
    window.wolPage.consoles.set(this.card.jiqima, this);
    closeButton.hidden = false;
    consoleHelp.hidden = false;
    closeButton.onclick = () => this.close();
    this.say('Opening the console…');
    const result = await act('/api/console/open', {
      jiqima: this.card.jiqima,
      sid: this.sid,
      ssh_user: sshUser.value,
      ssh_pass: sshPass.value,
      ssh_privkey: sshKey.value,
      cols: this.term.cols,
      rows: this.term.rows,
    });
    if (result.reply) {
      this.end(['The terminal refused the console: ', String(result.reply.msg)], true);
      if (/会话数已达上限/.test(String(result.reply.msg)))
        this.p.consoleOut.append(
          el('span', { class: 'hint', text: 'Close one under "Open consoles of this terminal" and open it again.' }),
        );
    } else if (result.error) this.end(`The console did not open: ${result.error}`, true);
  }

  // A down message of this session.
  down(msg) {
    if (this.closed) return;
    if (!this.skey && typeof msg.skey === 'string') this.skey = msg.skey;
    if (msg.skey !== this.skey) return;
    if (msg.prompt !== undefined) return this.prompt(String(msg.prompt), msg.echo === true);
    if (msg.opened === true) {
      this.opened = true;
      this.say(`Console open as ${this.p.sshUser.value}.`);
      // The key has done its work; it does not stay in the page.
      this.p.sshKey.value = '';
      this.term.focus();
      return;
    }
    if (msg.closed === true) {
      for (const ch of ['o', 'e']) while (this.early[ch].size) this.skipGap(ch);
      return this.end(['Console closed: ', String(msg.reason ?? '')], false);
    }
    if (
      (msg.ch === 'o' || msg.ch === 'e') &&
      Number.isInteger(msg.seq) &&
      msg.seq >= 1 &&
      typeof msg.data === 'string'
    ) {
      this.output(msg.ch, msg.seq, bytesOf(msg.data));
    }
  }

  // One output chunk: written when its turn comes; one already written (sent again) is dropped.
  output(ch, seq, bytes) {
    const early = this.early[ch];
    if (seq < this.next[ch]) return;
    early.set(seq, bytes);
    this.drain(ch);
    if (early.size > this.holdLimit) this.skipGap(ch);
    this.watchGap(ch);
  }

  drain(ch) {
    for (let chunk; (chunk = this.early[ch].get(this.next[ch])) !== undefined;) {
      this.early[ch].delete(this.next[ch]++);
      this.term.write(chunk);
    }
  }

  // Gives up the chunks missing before the first one held back, says so, and writes on.
  skipGap(ch) {
    const first = Math.min(...this.early[ch].keys());
    const from = this.next[ch];
    const stream = ch === 'o' ? 'output' : 'error output';
    const which = first - 1 === from ? `chunk ${from}` : `chunks ${from} to ${first - 1}`;
    this.term.write(
      `\r\n\x1b[7m[page: ${stream} ${which} never arrived; shown without ${first - 1 === from ? 'it' : 'them'}]\x1b[0m\r\n`,
    );
    this.next[ch] = first;
    this.drain(ch);
  }

  // While chunks are held back, a timer gives the gap before them `gapSeconds` to fill.
  watchGap(ch) {
    if (this.early[ch].size === 0 || this.closed) {
      clearTimeout(this.gapTimers[ch]);
      this.gapTimers[ch] = null;
      return;
    }
    if (this.gapTimers[ch] !== null) return;
    const waitingFor = this.next[ch];
    this.gapTimers[ch] = setTimeout(() => {
      this.gapTimers[ch] = null;
      if (this.closed) return;
      if (this.next[ch] === waitingFor && this.early[ch].size) this.skipGap(ch);
      this.watchGap(ch);
    }, this.gapSeconds * 1000);
  }

  prompt(text, echo) {
    const { promptForm, promptField, promptInput } = this.p;
    promptField.querySelector('label').textContent = text;
    promptInput.type = echo ? 'text' : 'password';
    promptInput.value = '';
    promptForm.hidden = false;
    this.say('The SSH server asks a question; answer it below.');
    promptForm.onsubmit = (e) => {
      e.preventDefault();
      promptForm.hidden = true;
      this.up({ answer: promptInput.value });
      promptInput.value = '';
      this.say('Answer sent; waiting for the SSH server…');
      this.term.focus();
    };
    promptInput.focus();
  }

  // Up messages go out one at a time, in order; typing that piles up meanwhile goes as one.
  up(msg) {
    const last = this.queue[this.queue.length - 1];
    if (msg.data !== undefined && last?.data !== undefined && Object.keys(last).length === 1) last.data += msg.data;
    else this.queue.push(msg);
    this.pump();
  }

  async pump() {
    if (this.sending) return;
    this.sending = true;
    while (this.queue.length) {
      const msg = this.queue.shift();
      const result = await act('/api/console/up', { jiqima: this.card.jiqima, sid: this.sid, skey: this.skey, ...msg });
      if (result.error) this.say(`Could not send to the console: ${result.error}`, true);
    }
    this.sending = false;
  }

  close() {
    if (this.closed) return;
    this.up({ close: 1 });
    this.say('Closing the console…');
    setTimeout(() => {
      if (!this.closed)
        this.end(
          `Failed: no reply from the terminal within ${CLOSE_WAIT_SECONDS} s; the console is closed on this page`,
          true,
        );
    }, CLOSE_WAIT_SECONDS * 1000);
  }

  // Tells the terminal the page is going away, with a request that outlives the page.
  leave() {
    if (this.closed || !this.skey) return;
    navigator.sendBeacon(
      '/api/console/up',
      JSON.stringify({ jiqima: this.card.jiqima, sid: this.sid, skey: this.skey, close: 1 }),
    );
  }

  // `text` is the page's own words, or [lead, the terminal's text].
  end(text, failed) {
    this.closed = true;
    if (Array.isArray(text)) this.sayTerminal(text[0], text[1], failed);
    else this.say(text, failed);
    for (const ch of ['o', 'e']) clearTimeout(this.gapTimers[ch]);
    this.p.promptForm.hidden = true;
    this.p.closeButton.hidden = true;
    this.p.consoleHelp.hidden = true;
    this.resizer?.disconnect();
    if (this.term) this.term.options.disableStdin = true;
    // A console that never opened leaves no empty screen behind.
    if (!this.opened) this.p.screen.hidden = true;
    consoles.delete(this.sid);
    this.p.sshUser.focus();
  }
}

// ---- Live updates -------------------------------------------------------------------------------

function render(snapshot) {
  serviceZone = snapshot.serviceTimeZone ?? '';
  const main = document.getElementById('terminals');
  document.getElementById('none').hidden = snapshot.terminals.length > 0;
  for (const t of snapshot.terminals) {
    let card = cards.get(t.jiqima);
    if (!card) {
      card = makeCard(t.jiqima);
      cards.set(t.jiqima, card);
      main.append(card.el);
    }
    card.update(t);
  }
}

const live = document.getElementById('live');
const events = new EventSource('/api/events');
events.addEventListener('open', () => {
  live.textContent = 'connected';
});
events.addEventListener('error', () => {
  live.textContent = 'lost the connection to cloudsim; trying again…';
});
events.addEventListener('snapshot', (e) => render(JSON.parse(e.data)));
events.addEventListener('down', (e) => {
  const { sid, msg } = JSON.parse(e.data);
  consoles.get(sid)?.down(msg);
});
window.addEventListener('pagehide', () => {
  for (const c of consoles.values()) c.leave();
});
