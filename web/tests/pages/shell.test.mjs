// Page tests of the web content shell: both pages under the program's policy,
// the start-up handshake, the theme race, error reporting and the minimise
// sequence, against the stub bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, openPage } from './harness.mjs';
import { CONTENT_SECURITY_POLICY } from './server.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** Opens a page, runs `body`, then checks that nothing broke the policy. */
async function withPage(label, config, body, beforeLoad) {
  const view = await openPage(harness, label, config, beforeLoad);
  try {
    await body(view);
    assert.deepEqual(await view.violations(), [], 'no content security policy violation');
    assert.deepEqual(await view.refusals(), [], 'every call reads as the core reads it');
    assert.deepEqual(view.pageErrors.map(String), []);
  } finally {
    await view.close();
  }
}

const attr = (page, selector, name) => page.locator(selector).getAttribute(name);

for (const label of ['opening', 'session']) {
  test(`the ${label} page loads under the policy and greets the core`, async () => {
    await withPage(label, {}, async (view) => {
      const { page, response } = view;
      assert.equal(response.headers()['content-security-policy'], CONTENT_SECURITY_POLICY);
      await page.locator('main[data-core="ready"]').waitFor();
      assert.equal(await attr(page, '.window', 'data-platform'), 'macos');
      assert.equal(await page.title(), 'Tesk');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
      // Every asset the page asked for came from its own origin and loaded.
      await page.evaluate(() => document.fonts.ready);
      const failed = await page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          // The browser's own favicon request is not the page's.
          .filter((e) => new URL(e.name).pathname !== '/favicon.ico' && e.responseStatus !== 200)
          .map((e) => e.name),
      );
      assert.deepEqual(failed, []);
      assert.deepEqual(await view.calls('greet_core'), [{}]);
      // The greeting listener is stopped once the handshake ended.
      assert.deepEqual(await view.calls('frame:unlisten'), [{ event: 'core:greeting' }]);
      assert.deepEqual(await view.logLines(), []);
      assert.deepEqual(view.consoleErrors, []);
    });
  });
}

test('a greeting whose event never comes fails after 5000 ms and the page goes on', async () => {
  await withPage(
    'opening',
    { greeting: { sendEvent: false } },
    async (view) => {
      const { page } = view;
      await view.waitForCall('greet_core');
      assert.equal(await attr(page, 'main', 'data-core'), 'pending');
      await page.clock.runFor(4999);
      assert.equal(await attr(page, 'main', 'data-core'), 'pending');
      await page.clock.runFor(2);
      await page.locator('main[data-core="failed"]').waitFor();
      assert.ok(
        view.consoleErrors.some((t) => t.includes('greet_core failed') && t.includes('core:greeting did not arrive in 5000 ms')),
        view.consoleErrors.join('\n'),
      );
      assert.deepEqual(await view.logLines(), ['greet_core failed: Error']);
      assert.deepEqual(await view.calls('frame:unlisten'), [{ event: 'core:greeting' }]);
      // The rest of the page started regardless.
      assert.equal(await attr(page, '.window', 'data-platform'), 'macos');
    },
    async (page) => {
      // Time stands still until the test moves it.
      await page.clock.install({ time: 1_000_000 });
      await page.clock.pauseAt(1_001_000);
    },
  );
});

test('a greeting addressed to the other window fails with its text', async () => {
  for (const greeting of [{ answerWindow: 'opening' }, { eventWindow: 'opening' }]) {
    await withPage('session', { greeting }, async (view) => {
      await view.page.locator('main[data-core="failed"]').waitFor();
      assert.ok(
        view.consoleErrors.some((t) => t.includes('greeting for window opening reached window session')),
        view.consoleErrors.join('\n'),
      );
      assert.deepEqual(await view.logLines(), ['greet_core failed: Error']);
    });
  }
});

test('a theme event that comes before the appearance answer wins', async () => {
  await withPage(
    'opening',
    { answers: { appearance: { manual: true } }, onListen: { 'core:appearance': ['dark'] } },
    async (view) => {
      const { page } = view;
      await view.waitForWaiting('appearance');
      await page.locator('html[data-theme="dark"]').waitFor();
      assert.equal(await view.release('appearance', { result: 'light' }), true);
      await page.locator('main[data-core="ready"]').waitFor();
      // Give the late answer every chance to land.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.equal(await attr(page, 'html', 'data-theme'), 'dark');
      // Later events still apply; "system" removes the attribute.
      await view.emit('core:appearance', 'system');
      await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
      // A bad event is dropped and logged by its field only.
      await view.emit('core:appearance', 'sepia-tone');
      await page.waitForFunction(() => window.__stub.callsOf('log_window_error').length > 0);
      assert.deepEqual(await view.logLines(), [
        'the theme change did not load: WireError: core:appearance: unknown value, got a string of 10 characters',
      ]);
      assert.equal(await attr(page, 'html', 'data-theme'), null);
    },
  );
});

test('without an event the appearance answer applies, and transparency follows its event', async () => {
  await withPage('session', { answers: { appearance: { result: 'light' }, reduced_transparency: { result: true } } }, async (view) => {
    const { page } = view;
    await page.locator('html[data-theme="light"][data-reduced-transparency]').waitFor();
    await view.emit('core:reduced-transparency', false);
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-reduced-transparency'));
  });
});

test('uncaught errors and rejections report their codes', async () => {
  await withPage('opening', {}, async (view) => {
    const { page } = view;
    await page.locator('main[data-core="ready"]').waitFor();
    // Thrown from a script that is not one of the page's files: the code only.
    await page.evaluate(() => {
      setTimeout(() => {
        throw new TypeError('the value "secret" broke');
      }, 0);
    });
    await view.waitForCall('report_window_error', 1);
    // One of the page's own files, with its line.
    await page.evaluate(() => {
      window.dispatchEvent(
        new ErrorEvent('error', {
          error: new RangeError('x'),
          filename: `${location.origin}/assets/opening-abc.js`,
          lineno: 12,
        }),
      );
    });
    // Rejections: an error keeps its name, anything else is "non_error".
    await page.evaluate(() => {
      Promise.reject(new SyntaxError('y'));
      Promise.reject('plain text');
    });
    await view.waitForCall('report_window_error', 4);
    assert.deepEqual(await view.calls('report_window_error'), [
      { code: 'TypeError' },
      { code: 'RangeError', file: 'assets/opening-abc.js', line: 12 },
      { code: 'SyntaxError' },
      { code: 'non_error' },
    ]);
    assert.deepEqual(await view.logLines(), [
      'uncaught error: TypeError',
      'uncaught error: RangeError',
      'unhandled rejection: SyntaxError',
      'unhandled rejection',
    ]);
    view.pageErrors.length = 0;
  });
});

test('a second minimise while one runs does nothing; a failed one clears the neutral screen', async () => {
  await withPage('session', { answers: { 'frame:minimize': { manual: true } } }, async (view) => {
    const { page } = view;
    await page.locator('main[data-core="ready"]').waitFor();
    await view.waitForListening('core:minimize-requested');
    await view.emit('core:minimize-requested', null);
    await view.waitForWaiting('frame:minimize');
    assert.equal(await attr(page, 'html', 'data-neutral-screen'), '');
    await view.emit('core:minimize-requested', null);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal((await view.calls('frame:minimize')).length, 1);
    // The window came back: the restored event re-reads the state.
    await view.release('frame:minimize', { result: null });
    await view.emit('core:window-restored', null);
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-neutral-screen'));

    await view.emit('core:minimize-requested', null);
    await view.waitForWaiting('frame:minimize');
    await view.release('frame:minimize', { error: 'the window is gone' });
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-neutral-screen'));
    assert.deepEqual(await view.logLines(), ['the window did not minimize: Error']);
  });
});

test('the platform: the guess stays when the read fails, any answer but "macos" counts as "windows"', async () => {
  const cases = [
    [{ result: 'macos' }, 'macos', []],
    [{ result: 'linux' }, 'windows', []],
    [{ error: 'the core is gone' }, 'windows', ['the platform of the core did not load: Error']],
    [{ result: 'beos' }, 'windows', ['the platform of the core did not load: WireError: client_platform: unknown value, got a string of 4 characters']],
  ];
  for (const [answer, look, lines] of cases) {
    await withPage('opening', { answers: { client_platform: answer } }, async (view) => {
      const { page } = view;
      await view.waitForCall('client_platform');
      await page.locator('main[data-core="ready"]').waitFor();
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await attr(page, '.window', 'data-platform'), look);
      // Drawn window controls only for the "windows" look.
      assert.equal(await page.locator('.titlebar-controls').count(), look === 'windows' ? 1 : 0);
      assert.deepEqual(await view.logLines(), lines);
    });
  }
});

test('the window element carries the maximised state, read again after a resize', async () => {
  await withPage('opening', { answers: { 'frame:is_maximized': { result: true } } }, async (view) => {
    const { page } = view;
    await page.locator('.window[data-maximized="true"]').waitFor();
    const before = (await view.calls('frame:is_maximized')).length;
    await page.setViewportSize({ width: 700, height: 600 });
    await view.waitForCall('frame:is_maximized', before + 1);
    await view.waitForCall('frame:is_minimized', 1);
  });
});
