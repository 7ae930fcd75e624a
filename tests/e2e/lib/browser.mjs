// The web page in a real browser: cloudsim started with its control port (where the page is),
// and Debian's Chromium driven headless by puppeteer-core. Screenshots go to the artifacts
// folder, build/e2e-artifacts of the checkout unless WOL_E2E_ARTIFACTS names another.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const cloudsimDir = resolve(here, '../../../tools/cloudsim');
const puppeteer = createRequire(join(cloudsimDir, 'package.json'))('puppeteer-core');

export const chromiumPath = process.env.WOL_CHROMIUM ?? '/usr/bin/chromium';
export const artifactsDir = process.env.WOL_E2E_ARTIFACTS ?? resolve(here, '../../../build/e2e-artifacts');

// Starts cloudsim with a control port; resolves to { url (of the page), port, ca, base(),
// call(method, path, body), retained(), requests(), stop() }.
export async function startCloudsimWithPage({ settings = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'wol-page-'));
  const settingsFile = join(dir, 'settings.json');
  writeFileSync(settingsFile, JSON.stringify(settings));
  const child = spawn(process.execPath, [join(cloudsimDir, 'cloudsim.mjs'), '--port', '0', '--control-port', '0', '--settings', settingsFile],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, TZ: 'UTC' } });
  const exited = new Promise((r) => child.once('exit', r));
  let ready;
  try {
    ready = await new Promise((res, rej) => {
      let out = '';
      child.stdout.setEncoding('utf8').on('data', (d) => {
        out += d;
        const nl = out.indexOf('\n');
        if (nl >= 0) res(JSON.parse(out.slice(0, nl)));
      });
      child.once('exit', (code) => rej(new Error(`cloudsim exited with ${code}`)));
    });
  } catch (err) {
    rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  const call = (method, path, body) => new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port: ready.control, method, path }, (answer) => {
      let text = '';
      answer.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => res(text ? JSON.parse(text) : {}));
    });
    req.on('error', rej);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  return {
    url: `http://127.0.0.1:${ready.control}/`,
    port: ready.api,
    ca: ready.ca,
    base: () => `http://127.0.0.1:${ready.api}/index.php/v2/`,
    call,
    retained: () => call('GET', '/retained'),
    requests: () => call('GET', '/requests'),
    reports: () => call('GET', '/reports'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Launches headless Chromium on `url`. Every request the page makes is kept in `requests`, and
// uncaught page errors and console errors in `errors`. `shot(name)` saves a full-page screenshot
// as NAME.png in the artifacts folder.
export async function openPage(url) {
  mkdirSync(artifactsDir, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'wol-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromiumPath,
    headless: true,
    userDataDir: profile,
    env: { ...process.env, TZ: 'UTC' },
    args: [
      '--no-sandbox', // CI runs the tests as root
      '--disable-dev-shm-usage',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Names resolve to nothing: the page may reach 127.0.0.1 only.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  const requests = [];
  const errors = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 1000 });
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(`console error: ${m.text()}`); });
    await page.goto(url, { waitUntil: 'load' });
    return {
      browser, page, requests, errors,
      shot: (name) => page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true }),
      async close() {
        await browser.close();
        rmSync(profile, { recursive: true, force: true });
      },
    };
  } catch (err) {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
    throw err;
  }
}
