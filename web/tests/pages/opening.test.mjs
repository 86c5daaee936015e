// Page tests of the "opening" window's gates: the sign-in gate, the account
// box, the organization's re-read on focus and the sign-out, against the stub
// bridge under the program's policy. Screenshots land in TESK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startHarness, openPage } from './harness.mjs';

const SHOTS = process.env.TESK_WEB_SHOTS ?? path.resolve('screenshots');

let harness;
before(async () => {
  harness = await startHarness();
  await fs.mkdir(SHOTS, { recursive: true });
});
after(async () => {
  await harness?.close();
});

async function withPage(config, body) {
  const view = await openPage(harness, 'opening', config);
  try {
    await body(view);
    assert.deepEqual(await view.violations(), [], 'no content security policy violation');
    assert.deepEqual(await view.refusals(), [], 'every call reads as the core reads it');
    assert.deepEqual(view.pageErrors.map(String), []);
  } finally {
    await view.close();
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, `opening-${name}.png`) });
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

const ACME = { name: 'Acme', admin: true, unsourced_suggestions: false, column_template: 'sales' };
const GLOBEX = { name: 'Globex', admin: false, unsourced_suggestions: true, column_template: 'generic' };

function signedIn(organization, answers = {}) {
  return {
    answers: {
      sign_in_state: { result: { state: 'signed_in' } },
      stored_sign_in: { result: { stored: true, email: 'ana@example.com' } },
      organization_state: { result: organization },
      audio_test_step: { result: 'done' },
      refresh_organization: { result: null },
      ...answers,
    },
  };
}

test('the sign-in gate shows each state with its text, button and command', async () => {
  const table = [
    [{ state: 'waiting_for_browser', reason: null }, 'Entre pelo navegador', 'Abrimos a página de entrada do Tesk no seu navegador. Entre por lá, e o Tesk continua aqui sozinho.', 'Abrir a página de novo', 'start_sign_in'],
    [{ state: 'waiting_for_browser', reason: 'sign_in_revoked' }, 'Entre de novo pelo navegador', 'A sua entrada no Tesk não vale mais nesta máquina. Abrimos a página de entrada no seu navegador. Entre por lá, e o Tesk continua aqui sozinho.', 'Abrir a página de novo', 'start_sign_in'],
    [{ state: 'signed_out', reason: 'sign_in_failed' }, 'A entrada não terminou', 'O Tesk não conseguiu concluir a entrada desta vez. Peça para entrar de novo, e a página abre no navegador.', 'Entrar de novo', 'start_sign_in'],
    [{ state: 'signed_out', reason: 'browser_unavailable' }, 'O navegador não abriu', 'O Tesk não conseguiu abrir a página de entrada. Confira se o Mac tem um navegador padrão e peça para entrar de novo.', 'Entrar de novo', 'start_sign_in'],
    [{ state: 'signed_out', reason: 'sign_in_revoked' }, 'Esta entrada foi desativada', 'A sua entrada no Tesk não vale mais. Fale com quem administra a conta da sua empresa no Tesk e depois entre de novo.', 'Entrar de novo', 'start_sign_in'],
    [{ state: 'unreachable' }, 'Sem resposta do Tesk', 'O Tesk não conseguiu conferir a sua entrada agora, e ela continua guardada. Confira a internet e tente de novo.', 'Tentar de novo', 'retry_renewal'],
  ];
  for (const [state, title, text, button, command] of table) {
    const config = {
      answers: {
        sign_in_state: { result: state },
        stored_sign_in: { result: { stored: true, email: 'ana@example.com' } },
        [command]: { result: null },
      },
    };
    await withPage(config, async (view) => {
      const { page } = view;
      const gate = page.locator(`[data-sign-in="${state.state}"]`);
      await gate.locator('h2', { hasText: title }).waitFor();
      assert.equal(await gate.locator('h2').textContent(), title);
      assert.equal(await gate.locator('.message p').textContent(), text);
      assert.equal(await gate.locator('.gate-foot > span').textContent(), 'Você entrou como ana@example.com.');
      await gate.getByRole('button', { name: button }).click();
      await view.waitForCall(command);
      if (state.reason !== 'sign_in_revoked' || state.state !== 'signed_out') return;
      await shot(page, 'sign-in-revoked');
    });
  }
});

test('checking shows the skeleton and no foot; an event before the read wins over it', async () => {
  await withPage(
    { answers: { sign_in_state: { manual: true }, stored_sign_in: { result: { stored: true, email: 'ana@example.com' } } } },
    async (view) => {
      const { page } = view;
      await view.waitForWaiting('sign_in_state');
      await page.locator('[data-sign-in="checking"] .skeleton').waitFor();
      assert.equal(
        await page.locator('.skeleton .visually-hidden').textContent(),
        'Conferindo a sua entrada O Tesk está conferindo a entrada nesta máquina. Leva só um instante.',
      );
      assert.equal(await page.locator('.gate-foot').count(), 0);
      await shot(page, 'checking');
      await view.waitForListening('core:sign-in-state');
      await view.emit('core:sign-in-state', { state: 'unreachable' });
      await page.locator('[data-sign-in="unreachable"]').waitFor();
      await view.release('sign_in_state', { result: { state: 'waiting_for_browser', reason: null } });
      await settle(page);
      assert.equal(await page.locator('[data-sign-in]').getAttribute('data-sign-in'), 'unreachable');
      // A bad event is dropped with its name.
      await view.emit('core:sign-in-state', { state: 'signed_out' });
      await page.waitForFunction(() => window.__stub.callsOf('log_window_error').length > 0);
      assert.deepEqual(await view.logLines(), [
        'core:sign-in-state out of shape: WireError: core:sign-in-state.reason: missing',
      ]);
    },
  );
});

test('while "ready" every focus reads the organization again, while "none" too, otherwise never', async () => {
  await withPage(signedIn({ state: 'ready', organizations: [ACME], chosen: 0 }), async (view) => {
    const { page } = view;
    await page.locator('main[data-shell="true"]').waitFor();
    assert.equal(await page.locator('[data-account-name]').textContent(), 'Acme');
    await view.waitForCall('refresh_organization');
    const first = (await view.calls('refresh_organization')).length;
    await focus(page);
    await view.waitForCall('refresh_organization', first + 1);
    await focus(page);
    await view.waitForCall('refresh_organization', first + 2);
    await shot(page, 'home');

    // Leaving "ready" stops the re-read.
    await view.emit('core:organization-state', { state: 'loading' });
    await page.locator('[data-organization="loading"]').waitFor();
    await focus(page);
    await settle(page);
    assert.equal((await view.calls('refresh_organization')).length, first + 2);

    // "none": every focus asks again, through the same command.
    await view.emit('core:organization-state', { state: 'none' });
    await page.locator('[data-organization="none"]').waitFor();
    await shot(page, 'account-none');
    await focus(page);
    await view.waitForCall('refresh_organization', first + 3);
  });
});

test('a failed re-read logs; a choice that fails shows its toast with a retry of the same index', async () => {
  await withPage(
    signedIn({ state: 'choosing', organizations: [ACME, GLOBEX], failure: null }, {
      refresh_organization: { error: 'the core did not start' },
      choose_organization: { result: null },
    }),
    async (view) => {
      const { page } = view;
      const box = page.locator('[data-organization="choosing"]');
      await box.waitFor();
      assert.equal(await box.locator('h2').textContent(), 'Escolha a conta');
      assert.deepEqual(await box.locator('.organization-name').allTextContents(), ['Acme', 'Globex']);
      assert.deepEqual(await box.locator('.organization-admin').allTextContents(), ['Você administra']);
      await shot(page, 'account-choice');
      await box.getByRole('button', { name: 'Globex' }).click();
      await view.waitForCall('choose_organization');
      assert.deepEqual(await view.calls('choose_organization'), [{ index: 1 }]);
      await view.emit('core:organization-state', { state: 'loading' });
      await view.emit('core:organization-state', { state: 'choosing', organizations: [ACME, GLOBEX], failure: 'unreachable' });
      const toast = page.locator('.toast', { hasText: 'Sem resposta do Tesk, e a conta não abriu. Confira a internet e escolha de novo.' });
      await toast.waitFor();
      await toast.getByRole('button', { name: 'Tentar de novo' }).click();
      await view.waitForCall('choose_organization', 2);
      assert.deepEqual((await view.calls('choose_organization'))[1], { index: 1 });

      // Into "ready": the organization is read on focus, and its failure is logged.
      await view.emit('core:organization-state', { state: 'ready', organizations: [ACME, GLOBEX], chosen: 1 });
      await page.locator('main[data-shell="true"]').waitFor();
      await focus(page);
      await page.waitForFunction(() =>
        window.__stub.callsOf('log_window_error').some((a) => a.message.startsWith('the account was not read again')),
      );
    },
  );
});

test('organization states that fail their check are dropped', async () => {
  await withPage(signedIn({ state: 'loading' }), async (view) => {
    const { page } = view;
    await page.locator('[data-organization="loading"]').waitFor();
    await view.waitForListening('core:organization-state');
    await view.emit('core:organization-state', { state: 'choosing', organizations: [ACME], failure: null });
    await view.emit('core:organization-state', { state: 'ready', organizations: [ACME], chosen: 1 });
    await page.waitForFunction(() => window.__stub.callsOf('log_window_error').length >= 2);
    assert.deepEqual(await view.logLines(), [
      'core:organization-state out of shape: WireError: core:organization-state.organizations: must have at least 2, got an array of 1 item',
      'core:organization-state out of shape: WireError: core:organization-state.chosen: must be an index of the list, got a number',
    ]);
    assert.equal(await page.locator('[data-organization]').getAttribute('data-organization'), 'loading');
    assert.equal(await page.locator('.account-title').textContent(), 'Você entrou no Tesk');
  });
});

test('"Sair" asks for a confirmation while a session is interrupted and a failure offers a retry', async () => {
  await withPage(
    {
      answers: {
        sign_in_state: { result: { state: 'unreachable' } },
        stored_sign_in: { result: { stored: true, email: 'ana@example.com' } },
        desktop_sign_out: { manual: true },
      },
    },
    async (view) => {
      const { page } = view;
      await page.locator('.gate-foot').getByRole('button', { name: 'Sair' }).click();
      await view.waitForWaiting('desktop_sign_out');
      await view.release('desktop_sign_out', { result: { outcome: 'confirmation_required' } });
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Sair e encerrar a sessão?').waitFor();
      assert.ok(
        (await dialog.textContent()).includes(
          'A sessão interrompida continua aberta. Ao sair, ela é encerrada, e o resumo fica no seu histórico. Depois, o Tesk pede a entrada de novo nesta máquina.',
        ),
      );
      await shot(page, 'sign-out');
      await dialog.getByRole('button', { name: 'Encerrar e sair' }).click();
      await view.waitForWaiting('desktop_sign_out');
      assert.deepEqual(await view.calls('desktop_sign_out'), [{ confirmed: false }, { confirmed: true }]);
      await view.release('desktop_sign_out', { error: 'the core did not start' });
      await page
        .locator('.toast', { hasText: 'O Tesk não conseguiu sair agora, e a sua entrada continua guardada nesta máquina. Tente de novo.' })
        .waitFor();
    },
  );
});

test('the first-run audio test: levels, a reading out of range dropped, "Continuar" to the shell', async () => {
  await withPage(
    signedIn({ state: 'ready', organizations: [ACME], chosen: 0 }, {
      audio_test_step: { result: 'pending' },
      headset_signal: { result: 'absent' },
      detected_apps: {
        result: {
          state: 'listed',
          running: [{ app_id: 'us.zoom.xos', name: 'Zoom', browser_target: false, capture_scope: 'process_tree', degraded_isolation: false }],
          recognized: ['Zoom'],
          chosen: 'us.zoom.xos',
        },
      },
      start_audio_test: { result: 'started' },
      stop_audio_test: { result: null },
      finish_audio_test: { result: null },
    }),
    async (view) => {
      const { page } = view;
      const test_ = page.locator('[data-audio-test-mode="first_run"]');
      await test_.waitFor();
      assert.equal(await test_.locator('h2').first().textContent(), 'Teste o áudio antes da primeira reunião');
      await test_.locator('[data-headset="absent"] strong', { hasText: 'Alto-falante' }).waitFor();
      await test_.getByRole('button', { name: 'Testar áudio' }).click();
      await page.locator('[data-audio-test="running"]').waitFor();
      assert.deepEqual(await view.calls('start_audio_test'), [{ appId: 'us.zoom.xos' }]);
      await view.emit('core:audio-test', { state: 'running', rep: { level_dbfs: -20, heard: true }, counterpart: { level_dbfs: -60, heard: false } });
      await test_.getByText('O Tesk ouve o microfone.').waitFor();
      await test_.getByText('App de reunião: Zoom').waitFor();
      await view.emit('core:audio-test', { state: 'running', rep: { level_dbfs: -91, heard: true }, counterpart: null });
      await page.waitForFunction(() => window.__stub.callsOf('log_window_error').length > 0);
      assert.deepEqual(await view.logLines(), [
        'core:audio-test out of shape: WireError: core:audio-test.rep.level_dbfs: must be a whole number from -90 to 0, got a number',
      ]);
      assert.equal(await test_.getByText('App de reunião: Zoom').count(), 1);
      await shot(page, 'audio-test');
      await view.emit('core:audio-test', { state: 'ended', reason: 'target_lost' });
      await test_.getByText('O app de reunião fechou, e o teste parou. Abra o app de novo e teste outra vez.').waitFor();
      await view.waitForCall('stop_audio_test');
      await test_.getByRole('button', { name: 'Continuar' }).click();
      await view.waitForCall('finish_audio_test');
      await page.locator('main[data-shell="true"]').waitFor();
    },
  );
});

test('a test that starts after the person left it is stopped at once', async () => {
  await withPage(
    signedIn({ state: 'ready', organizations: [ACME], chosen: 0 }, {
      audio_test_step: { result: 'pending' },
      headset_signal: { result: 'confirmed' },
      detected_apps: { result: { state: 'unavailable' } },
      start_audio_test: { manual: true },
      stop_audio_test: { result: null },
      finish_audio_test: { result: null },
    }),
    async (view) => {
      const { page } = view;
      const test_ = page.locator('[data-audio-test-mode="first_run"]');
      await test_.getByText('O Tesk não conseguiu conferir os apps de reunião agora. O teste ainda confere o microfone.').waitFor();
      await test_.getByRole('button', { name: 'Testar áudio' }).click();
      await view.waitForWaiting('start_audio_test');
      assert.deepEqual(await view.calls('start_audio_test'), [{ appId: null }]);
      await test_.getByRole('button', { name: 'Continuar' }).click();
      await page.locator('main[data-shell="true"]').waitFor();
      const before = (await view.calls('stop_audio_test')).length;
      await view.release('start_audio_test', { result: 'started' });
      await view.waitForCall('stop_audio_test', before + 1);
    },
  );
});
