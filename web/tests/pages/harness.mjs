// Drives Debian's chromium through playwright-core against the built pages,
// served by server.mjs with the program's policy and the stub bridge inside.
import fs from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveDist } from './server.mjs';
import { contract } from '../contract.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const STUB = await fs.readFile(path.join(here, 'stub_bridge.js'), 'utf8');

export const DIST = path.resolve(process.env.TESK_WEB_DIST ?? path.join(here, '../../dist'));

function findChromium() {
  if (process.env.TESK_CHROMIUM) return process.env.TESK_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no chromium on PATH');
}

/** Starts the server and the browser; `close` ends both. */
export async function startHarness() {
  const server = await serveDist(DIST);
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // The sandbox cannot start as root; as anyone else it stays on.
    chromiumSandbox: !asRoot,
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  return {
    origin: server.origin,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * Opens one window's page with the stub bridge configured by `config`.
 * Before `goto`, `beforeLoad(page)` may install a fake clock.
 */
export async function openPage(harness, label, config = {}, beforeLoad = async () => {}) {
  const context = await harness.browser.newContext();
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => pageErrors.push(err));
  const withContract = { ...config, contract: { grants: contract.grants, commands: contract.commands } };
  await page.addInitScript(`(${STUB})(${JSON.stringify(withContract)});`);
  await beforeLoad(page);
  const response = await page.goto(`${harness.origin}/windows/${label}/index.html`);
  return {
    page,
    response,
    consoleErrors,
    pageErrors,
    close: () => context.close(),
    calls: (cmd) => page.evaluate((c) => window.__stub.callsOf(c), cmd),
    violations: () => page.evaluate(() => window.__stub.violations),
    refusals: () => page.evaluate(() => window.__stub.refusals),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]),
    release: (cmd, outcome) => page.evaluate(([c, o]) => window.__stub.release(c, o), [cmd, outcome]),
    waitForCall: (cmd, count = 1) =>
      page.waitForFunction(([c, n]) => window.__stub.callsOf(c).length >= n, [cmd, count]),
    waitForWaiting: (cmd, count = 1) =>
      page.waitForFunction(([c, n]) => window.__stub.waitingCount(c) >= n, [cmd, count]),
    waitForListening: (event) => page.waitForFunction((e) => window.__stub.listening.has(e), event),
    logLines: () => page.evaluate(() => window.__stub.callsOf('log_window_error').map((a) => a.message)),
  };
}
