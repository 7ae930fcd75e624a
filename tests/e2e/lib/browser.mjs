// The web page in a real browser: Debian's Chromium driven headless by puppeteer-core.
// Screenshots go to the artifacts folder, build/e2e-artifacts of the checkout unless
// WOL_E2E_ARTIFACTS names another.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));

export const chromiumPath = process.env.WOL_CHROMIUM ?? '/usr/bin/chromium';
export const artifactsDir = process.env.WOL_E2E_ARTIFACTS ?? resolve(here, '../../../build/e2e-artifacts');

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
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(`console error: ${m.text()}`);
    });
    await page.goto(url, { waitUntil: 'load' });
    return {
      browser,
      page,
      requests,
      errors,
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
