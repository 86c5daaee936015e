// Page tests of the "opening" window's shell and pages against the stub
// bridge, under the program's policy: starting a session from the home page,
// the context limit, the documents drop, the shortcut capture, and a
// screenshot of every area.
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

const ACME = { name: 'Acme', admin: true, unsourced_suggestions: false, column_template: 'sales' };
const ZOOM = { app_id: 'us.zoom.xos', name: 'Zoom', browser_target: false, capture_scope: 'process_tree', degraded_isolation: false };
const FOLDER = '0f6a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b';
const DOC = (id, state, folder = null) => ({
  document_id: id,
  folder_id: folder,
  label: `Proposta ${id.slice(0, 4)}`,
  file_name: `proposta-${id.slice(0, 4)}.pdf`,
  indexing_state: state,
  not_indexed_reason: state === 'not_indexed' ? 'password_protected' : null,
  uploaded_at: '2026-03-04T12:30:00Z',
  uploaded_by: { name: 'Bia', own: false },
  manageable: true,
});
const LINE = {
  sessionId: 'AAAAAAAAAAAAAAAAAAAAAA',
  startedAt: '2026-03-04T12:30:00Z',
  sessionTimeMs: 3_909_000,
  customerName: 'Globex',
  summaryState: 'ready',
  retryAllowed: false,
  missingHalf: null,
  transcriptDownloadable: true,
};

function shellConfig(answers = {}) {
  return {
    answers: {
      sign_in_state: { result: { state: 'signed_in' } },
      stored_sign_in: { result: { stored: true, email: 'ana@example.com' } },
      organization_state: { result: { state: 'ready', organizations: [ACME], chosen: 0 } },
      audio_test_step: { result: 'done' },
      refresh_organization: { result: null },
      update_state: { result: { version: '0.1.18', ready: false } },
      headset_signal: { result: 'confirmed' },
      detected_apps: { result: { state: 'listed', running: [ZOOM], recognized: ['Zoom', 'Teams'], chosen: null } },
      document_readiness: { result: { state: 'counted', indexed_documents: 2, indexing_documents: 0 } },
      folder_list: { result: { state: 'listed', folders: [] } },
      document_list: { result: { state: 'listed', documents: [] } },
      microphone_access: { result: 'granted' },
      capture_exclusion: { result: { state: 'unverifiable' } },
      interrupted_session: { result: { state: 'none' } },
      one_time_notices: { result: ['muted_speech'] },
      history_list: { result: { state: 'listed', sessions: [LINE] } },
      ...answers,
    },
  };
}

async function withShell(answers, body) {
  const view = await openPage(harness, 'opening', shellConfig(answers));
  try {
    await view.page.locator('main[data-shell="true"]').waitFor();
    await body(view);
    assert.deepEqual(await view.violations(), [], 'no content security policy violation');
    assert.deepEqual(await view.refusals(), [], 'every call reads as the core reads it');
    assert.deepEqual(view.pageErrors.map(String), []);
  } finally {
    await view.close();
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, `opening-${name}.png`), fullPage: true });

test('the home page starts a session with what was chosen, and a refusal shows its block', async () => {
  await withShell({ start_session: { manual: true } }, async (view) => {
    const { page } = view;
    const home = page.locator('[data-page="home"]');
    await home.locator('[data-tile="apps"] strong', { hasText: 'Escolher' }).waitFor();
    assert.equal(await home.locator('[data-start-block]').getAttribute('data-start-block'), 'waiting');
    assert.equal(await home.locator('[data-notice="muted_speech"] p').textContent(),
      'O Tesk escuta o seu microfone, e não o mudo do app de reunião: o que você fala com a reunião no mudo também é captado e entra no resumo.');
    await home.getByRole('radio', { name: 'Zoom' }).click();
    await home.locator('[data-tile="apps"] strong', { hasText: 'Zoom' }).waitFor();
    await home.getByRole('radio', { name: 'Geral' }).check();
    assert.equal(await home.locator('[data-template] .note').textContent(), 'Só nesta reunião. O modelo da conta continua Vendas.');
    await home.getByLabel('Contexto da reunião (opcional)').fill('Quer desconto  anual');
    assert.equal(await home.locator('[data-context] [data-counter]').textContent(), '3 de 150 palavras');
    assert.equal(
      await home.locator('[data-last-session]').locator('p').textContent(),
      `${await page.evaluate(() => { const d = new Date('2026-03-04T12:30:00Z'); const t = (n) => String(n).padStart(2, '0'); return `${t(d.getDate())}/${t(d.getMonth() + 1)}/${d.getFullYear()} às ${t(d.getHours())}:${t(d.getMinutes())}`; })} · Globex · Duração: 1:05:09`,
    );
    await shot(page, 'home-ready');
    await home.getByRole('button', { name: 'Ligar' }).click();
    await view.waitForWaiting('start_session');
    assert.equal(await home.getByRole('button', { name: 'Ligando…' }).count(), 1);
    assert.deepEqual(await view.calls('start_session'), [
      { appId: 'us.zoom.xos', columnTemplate: 'generic', meetingContext: 'Quer desconto  anual' },
    ]);
    await view.release('start_session', { result: { state: 'refused', reason: 'no_indexed_document' } });
    const block = home.locator('[data-start-block="no_indexed_document"]');
    await block.waitFor();
    assert.equal(
      await block.locator('h2').textContent(),
      'Nenhum documento da conta está pronto, e esta conta mostra só as sugestões com fonte. A captura não ligou, e nada foi gravado.',
    );
    await shot(page, 'home-refused');
    // "Subir arquivos" leads to the upload step.
    await block.getByRole('button', { name: 'Subir arquivos' }).click();
    await page.locator('[data-upload-step="waiting"]').waitFor();
    await shot(page, 'upload-step');
  });
});

test('each capture failure after "Ligar" says the capture did not turn on, in its own text', async () => {
  // [answer, text, offers a problem report]
  const table = [
    ['app_not_running', 'O app de reunião não está mais aberto, e a captura não ligou. Nada foi gravado. Abra o app, confira de novo e ligue outra vez.', false],
    ['app_ambiguous', 'Esse app está aberto mais de uma vez, e o Tesk não escolhe qual escutar, então a captura não ligou. Nada foi gravado. Feche o app por inteiro, abra de novo só a reunião e ligue outra vez.', false],
    ['no_microphone', 'O Mac não encontrou um microfone, e a captura não ligou. Nada foi gravado. Conecte um e tente de novo.', false],
    ['microphone_in_use', 'Outro programa está usando o microfone sozinho, e a captura não ligou. Nada foi gravado. Feche o programa que usa o microfone, ou escolha outro nas configurações de som, e ligue de novo.', false],
    ['audio_service_stopped', 'O áudio do Windows parou de funcionar, e a captura não ligou. Nada foi gravado. Reinicie o computador e ligue de novo.', false],
    ['microphone_failed', 'O Tesk não conseguiu ouvir o microfone, e a captura não ligou. Nada foi gravado. Tente de novo e, se não ligar, relate o problema.', true],
    ['app_audio_failed', 'O Tesk não conseguiu ouvir o app de reunião, e a captura não ligou. Nada foi gravado. Tente de novo e, se não ligar, relate o problema.', true],
    ['failed', 'A captura não ligou por uma falha que o Tesk não reconhece. Nada foi gravado. Tente de novo e, se não ligar, relate o problema.', true],
  ];
  await withShell(
    {
      detected_apps: { result: { state: 'listed', running: [ZOOM], recognized: [], chosen: 'us.zoom.xos' } },
      start_session: { manual: true },
    },
    async (view) => {
      const { page } = view;
      const home = page.locator('[data-page="home"]');
      await home.getByRole('button', { name: 'Ligar' }).click();
      for (const [i, [state, text, report]] of table.entries()) {
        await view.waitForWaiting('start_session');
        await view.release('start_session', { result: { state } });
        const block = home.locator('[data-start-block="capture_failure"]');
        await block.locator('h2', { hasText: text }).waitFor();
        assert.equal(await block.locator('h2').textContent(), text, state);
        assert.equal(await block.getByRole('button', { name: 'Relatar o problema' }).count(), report ? 1 : 0, state);
        if (i === 0) await shot(page, 'home-capture-failure');
        // "Tentar de novo" runs the same start again.
        await block.getByRole('button', { name: 'Tentar de novo' }).click();
      }
      await view.waitForWaiting('start_session');
      assert.equal((await view.calls('start_session')).length, table.length + 1);
      await view.release('start_session', { result: { state: 'started' } });
    },
  );
});

test('a context over 150 words holds "Ligar" back; an interrupted session offers to continue it', async () => {
  await withShell(
    {
      detected_apps: { result: { state: 'listed', running: [ZOOM], recognized: [], chosen: 'us.zoom.xos' } },
      interrupted_session: {
        result: { state: 'interrupted', interruption: 'suspended', column_template: 'generic', folder_name: null, meeting_context: 'Renovação' },
      },
      resume_session: { result: { state: 'gone' } },
    },
    async (view) => {
      const { page } = view;
      const home = page.locator('[data-page="home"]');
      const block = home.locator('[data-start-block="interrupted"]');
      await block.waitFor();
      assert.equal(await block.locator('[data-interruption]').textContent(),
        'A máquina suspendeu, e a captura parou. A sessão continua aberta. Continue a mesma sessão ou comece outra.');
      assert.equal(await home.locator('[data-template] .note').first().textContent(), 'Continuar segue com as colunas da sessão interrompida: Geral.');
      // The home area asks for attention only while another area is shown.
      assert.equal(await page.locator('[data-attention="home"]').count(), 0);
      await page.getByRole('button', { name: 'Ajuda' }).click();
      await page.locator('[data-attention="home"]').waitFor();
      await page.getByRole('button', { name: /^Início/ }).click();
      await block.waitFor();
      await home.getByLabel('Contexto da reunião (opcional)').fill(Array.from({ length: 151 }, () => 'x').join(' '));
      await home.getByText('Passou de 150 palavras. Encurte o texto para ligar.').waitFor();
      assert.equal(await block.getByRole('button', { name: 'Começar outra' }).getAttribute('aria-disabled'), 'true');
      await block.getByRole('button', { name: 'Continuar a sessão' }).click();
      await home.getByText('A sessão anterior já fechou, e a captura não ligou. Nada foi gravado. Ligue para começar outra.').waitFor();
      assert.deepEqual(await view.calls('resume_session'), [{ appId: 'us.zoom.xos' }]);
      assert.equal(await view.calls('start_session').then((c) => c.length), 0);
    },
  );
});

test('a drop uploads to the chosen folder and reports the files that did not go up', async () => {
  await withShell(
    {
      folder_list: { result: { state: 'listed', folders: [{ folder_id: FOLDER, name: 'Propostas' }] } },
      document_list: {
        result: { state: 'listed', documents: [DOC('1a2b3c4d-0000-4000-8000-000000000001', 'indexed'), DOC('1a2b3c4d-0000-4000-8000-000000000002', 'not_indexed', FOLDER), DOC('1a2b3c4d-0000-4000-8000-000000000003', 'indexing', FOLDER)] },
      },
      upload_dropped_documents: { manual: true },
      document_replace: { result: { state: 'sent' } },
    },
    async (view) => {
      const { page } = view;
      await page.getByRole('button', { name: /^Documentos/ }).click();
      const docs = page.locator('[data-documents="listed"]');
      await docs.waitFor();
      assert.deepEqual(await docs.locator('.section h2').allTextContents(), ['Não indexados', 'Gerais', 'Propostas']);
      assert.equal(await docs.locator('.glance').textContent(), '1 pronto · 1 indexando · 1 não indexado');
      assert.ok((await page.locator('[data-attention="documents"]').count()) === 1);
      await docs.locator('select').selectOption({ label: 'Propostas' });
      await view.emit('core:documents-dropped', { files: 4 });
      await docs.getByText('Enviando 4 arquivos.').waitFor();
      await shot(page, 'documents');
      await view.waitForWaiting('upload_dropped_documents');
      assert.deepEqual(await view.calls('upload_dropped_documents'), [{ folderId: FOLDER }]);
      await view.release('upload_dropped_documents', {
        result: {
          state: 'sent', sent: 2, failed: 1, skipped: 1,
          same_name: [{ document_id: '1a2b3c4d-0000-4000-8000-000000000001', file_name: 'proposta.pdf', uploaded_at: '2026-03-04T12:30:00Z', uploaded_by: { name: null, own: true }, manageable: true }],
        },
      });
      await page.locator('.toast', { hasText: '1 arquivo não subiu. Confira a conexão e arraste de novo.' }).waitFor();
      await docs.locator('[data-skipped]', { hasText: 'Pastas não sobem. Arraste os arquivos de dentro delas.' }).waitFor();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Substituir proposta.pdf?').waitFor();
      await shot(page, 'documents-replace');
      await dialog.getByRole('button', { name: 'Substituir' }).click();
      await view.waitForCall('document_replace');
      assert.deepEqual(await view.calls('document_replace'), [{ documentId: '1a2b3c4d-0000-4000-8000-000000000001' }]);
      // A folder name over 80 characters is refused before any command.
      await docs.getByRole('button', { name: 'Nova pasta' }).click();
      await page.getByRole('dialog').getByLabel('Nome da pasta').fill(` ${'p'.repeat(81)} `);
      await page.getByRole('dialog').getByRole('button', { name: 'Criar pasta' }).click();
      await page.getByRole('dialog').getByText('Use até 80 caracteres no nome da pasta.').waitFor();
      assert.equal((await view.calls('folder_create')).length, 0);
    },
  );
});

test('"Atalhos" asks for attention from the start while the panic shortcut is not registered', async () => {
  const shortcuts = (panic) => ({ reopen: { combination: 'ctrl+alt+cmd+KeyV', registered: true }, panic: { combination: 'ctrl+alt+cmd+KeyX', registered: panic } });
  await withShell({ global_shortcuts: { manual: true } }, async (view) => {
    const { page } = view;
    await page.locator('[data-page="home"]').waitFor();
    await view.waitForWaiting('global_shortcuts');
    await view.release('global_shortcuts', { result: shortcuts(false) });
    // No area was opened: the mark comes from the shell's own read.
    await page.locator('[data-attention="shortcuts"]').waitFor();
    assert.equal(await page.locator('[data-page="home"]').count(), 1);
    // A focus reads again; once registered elsewhere, the mark goes.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await view.waitForWaiting('global_shortcuts');
    await view.release('global_shortcuts', { result: shortcuts(true) });
    await page.locator('[data-attention="shortcuts"]').waitFor({ state: 'detached' });
    // A read that fails keeps what was shown.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await view.waitForWaiting('global_shortcuts');
    await view.release('global_shortcuts', { error: 'the core is busy' });
    assert.equal(await page.locator('[data-attention="shortcuts"]').count(), 0);
  });
});

test('a shortcut is captured from a key press with a modifier and sent', async () => {
  await withShell(
    {
      global_shortcuts: {
        result: { reopen: { combination: 'ctrl+alt+cmd+KeyV', registered: true }, panic: { combination: 'ctrl+alt+cmd+KeyX', registered: false } },
      },
      change_global_shortcut: {
        result: { outcome: 'taken', shortcuts: { reopen: { combination: 'ctrl+alt+cmd+KeyV', registered: true }, panic: { combination: 'ctrl+alt+cmd+KeyX', registered: false } } },
      },
    },
    async (view) => {
      const { page } = view;
      await page.getByRole('button', { name: /^Atalhos/ }).click();
      const row = page.locator('[data-shortcut="reopen"]');
      await row.locator('.combination', { hasText: 'Control + Option + Command + V' }).waitFor();
      assert.equal(
        await page.locator('[data-shortcut="panic"] .problem').textContent(),
        'Outro programa já usa Control + Option + Command + X, e o atalho de ocultar na hora não funciona. Escolha outra combinação.',
      );
      await page.locator('[data-attention="shortcuts"]').waitFor();
      await row.getByRole('button', { name: 'Trocar' }).click();
      await row.getByText('Aperte a nova combinação, com Command, Option ou Control.').waitFor();
      await page.keyboard.press('Shift+KeyA');
      await page.keyboard.press('Control+Alt+KeyK');
      await view.waitForCall('change_global_shortcut');
      assert.deepEqual(await view.calls('change_global_shortcut'), [{ kind: 'reopen', combination: 'ctrl+alt+KeyK' }]);
      await page.getByText('Outro programa já usa Control + Option + K. Escolha outra.').waitFor();
      await shot(page, 'shortcuts');
    },
  );
});

test('every area of the shell shows its page', async () => {
  await withShell(
    {
      account_integrations: { result: { state: 'read', crm_system: 'hubspot', ai_connections: 2 } },
      support_contact: { result: '5511912345678' },
      appearance: { result: 'system' },
      global_shortcuts: {
        result: { reopen: { combination: 'ctrl+alt+cmd+KeyV', registered: true }, panic: { combination: 'ctrl+alt+cmd+KeyX', registered: true } },
      },
    },
    async (view) => {
      const { page } = view;
      await shot(page, 'area-home');
      const areas = [
        ['Histórico', 'history', '[data-history="listed"]'],
        ['Atalhos', 'shortcuts', '[data-shortcut="panic"]'],
        ['Conta', 'account', '[data-account-line]'],
        ['Configurações', 'settings', '[data-page="settings"]'],
        ['Ajuda', 'help', '[data-whatsapp]'],
        ['Documentos', 'documents', '[data-documents="listed"]'],
      ];
      for (const [label, area, ready] of areas) {
        await page.getByRole('button', { name: new RegExp(`^${label}`) }).click();
        assert.equal(await page.locator('[data-opening-area]').getAttribute('data-opening-area'), area);
        await page.locator(ready).waitFor();
        await shot(page, `area-${area}`);
      }
      await page.getByRole('button', { name: /^Conta/ }).click();
      assert.equal(await page.locator('[data-account-line]').textContent(), 'Você está na conta Acme, e você a administra.');
      await page.getByText('HubSpot conectado · 2 IAs conectadas').waitFor();
      await page.getByRole('button', { name: /^Ajuda/ }).click();
      assert.equal(await page.locator('[data-whatsapp]').textContent(), 'WhatsApp: +55 11 91234-5678');
    },
  );
});

test('buttons whose command runs show their running label', async () => {
  await withShell(
    {
      update_state: { result: { version: '0.1.18', ready: true } },
      update_now: { manual: true },
      check_for_update: { manual: true },
      appearance: { result: 'system' },
    },
    async (view) => {
      const { page } = view;
      const banner = page.locator('[data-update-banner="ready"]');
      await banner.getByRole('button', { name: 'Reiniciar e atualizar' }).click();
      await view.waitForWaiting('update_now');
      await banner.getByRole('button', { name: 'Reiniciando…' }).waitFor();
      await view.release('update_now', { result: { state: 'unreachable' } });
      await banner.getByRole('button', { name: 'Reiniciar e atualizar' }).waitFor();
      await page.getByRole('button', { name: /^Configurações/ }).click();
      const settings = page.locator('[data-page="settings"]');
      await settings.getByRole('button', { name: 'Procurar atualização' }).click();
      await view.waitForWaiting('check_for_update');
      await settings.getByRole('button', { name: 'Procurando…' }).waitFor();
      await view.release('check_for_update', { result: { state: 'up_to_date' } });
      await settings.getByRole('button', { name: 'Procurar atualização' }).waitFor();
      await settings.getByText('O Tesk está na versão mais recente.').waitFor();
    },
  );
});

test('failures show: integrations not read or not opened, a summary retry the core could not ask', async () => {
  await withShell(
    {
      account_integrations: { manual: true },
      open_organization_page: { result: 'not_opened' },
      history_list: { result: { state: 'listed', sessions: [{ ...LINE, summaryState: 'unavailable', retryAllowed: true }] } },
      retry_history_summary: { manual: true },
    },
    async (view) => {
      const { page } = view;
      await page.getByRole('button', { name: /^Conta/ }).click();
      const account = page.locator('[data-page="account"]');
      await account.locator('[data-integrations="loading"]', { hasText: 'Lendo as integrações da conta.' }).waitFor();
      await view.waitForWaiting('account_integrations');
      await view.release('account_integrations', { result: { state: 'unavailable' } });
      await account.locator('[data-integrations="unavailable"]', { hasText: 'O Tesk não conseguiu ler as integrações da conta agora.' }).waitFor();
      await account.getByRole('button', { name: 'Tentar de novo' }).click();
      await view.waitForWaiting('account_integrations');
      await view.release('account_integrations', { error: 'the bridge is gone' });
      await account.locator('[data-integrations="unavailable"]').waitFor();
      await account.getByRole('button', { name: 'Tentar de novo' }).click();
      await view.waitForWaiting('account_integrations');
      await view.release('account_integrations', { result: { state: 'read', crm_system: null, ai_connections: 0 } });
      await account.locator('[data-integrations="read"]', { hasText: 'Nenhuma integração' }).click();
      await page.locator('.toast', { hasText: 'O navegador não abriu a tela da conta. Confira se o Mac tem um navegador padrão e tente de novo.' }).waitFor();
      assert.deepEqual(await view.calls('open_organization_page'), [{ area: 'integrations' }]);
      await shot(page, 'account-integrations');

      await page.getByRole('button', { name: /^Histórico/ }).click();
      const history = page.locator('[data-history="listed"]');
      for (const state of ['unreachable', 'refused', 'failed']) {
        await history.getByRole('button', { name: 'Tentar de novo' }).click();
        await view.waitForWaiting('retry_history_summary');
        await view.release('retry_history_summary', { result: { state } });
        const toast = page.locator('.toast', { hasText: 'Não deu para pedir o resumo de novo. Tente de novo.' });
        await toast.waitFor();
        await toast.getByRole('button', { name: 'Fechar o aviso' }).click();
        await toast.waitFor({ state: 'detached' });
      }
      // A summary asked again shows no failure.
      await history.getByRole('button', { name: 'Tentar de novo' }).click();
      await view.waitForWaiting('retry_history_summary');
      await view.release('retry_history_summary', { result: { state: 'preparing' } });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.equal(await page.locator('.toast').count(), 0);
    },
  );
});

test('"Buscar" opens the CRM field focused, and Enter searches', async () => {
  await withShell(
    {
      search_crm_customer: {
        result: { state: 'answered', result: 'records', records: [{ crmSystem: 'hubspot', externalId: '42', name: 'Acme Ltda' }] },
      },
      load_crm_context: { result: null },
    },
    async (view) => {
      const { page } = view;
      const crm = page.locator('[data-crm]');
      await crm.getByRole('button', { name: 'Buscar' }).click();
      // Typed at once, without a click in the field.
      await page.keyboard.type('Acme');
      await page.keyboard.press('Enter');
      await view.waitForCall('search_crm_customer');
      assert.deepEqual(await view.calls('search_crm_customer'), [{ term: 'Acme' }]);
      await crm.getByRole('button', { name: 'Acme Ltda' }).click();
      await crm.getByText('Acme Ltda').waitFor();
      // "Trocar" opens the field again, focused.
      await crm.getByRole('button', { name: 'Trocar' }).click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type('Globex');
      await page.keyboard.press('Enter');
      await view.waitForCall('search_crm_customer', 2);
      assert.deepEqual((await view.calls('search_crm_customer'))[1], { term: 'Globex' });
    },
  );
});

test('what the home page answers stays in sight, the navigation stays in place, and quiet buttons look like buttons', async () => {
  await withShell(
    {
      one_time_notices: { result: ['muted_speech', 'small_screen'] },
      detected_apps: { result: { state: 'listed', running: [ZOOM], recognized: [], chosen: 'us.zoom.xos' } },
      folder_list: { result: { state: 'listed', folders: [{ folder_id: FOLDER, name: 'Propostas' }] } },
      interrupted_session: {
        result: { state: 'interrupted', interruption: null, column_template: 'generic', folder_name: 'Propostas', meeting_context: 'Renovação anual' },
      },
      resume_session: { result: { state: 'failed' } },
    },
    async (view) => {
      const { page } = view;
      // The opening window's size.
      await page.setViewportSize({ width: 860, height: 640 });
      const home = page.locator('[data-page="home"]');
      const resume = home.getByRole('button', { name: 'Continuar a sessão' });
      await resume.waitFor();
      const inSight = async (locator) => {
        const box = await locator.boundingBox();
        return box !== null && box.y >= 0 && box.y + box.height <= 640;
      };
      const scrollMain = (to) => page.evaluate((y) => document.querySelector('.window > main').scrollTo({ top: y, behavior: 'instant' }), to);
      assert.ok(await page.evaluate(() => { const m = document.querySelector('.window > main'); return m.scrollHeight > m.clientHeight; }), 'the page is taller than the window');
      for (const y of [0, 200]) {
        await scrollMain(y);
        assert.ok(await inSight(resume), `"Continuar a sessão" in sight scrolled to ${y}`);
      }
      assert.ok(await inSight(home.locator('[data-interruption]')));
      await shot(page, 'home-interrupted-860x640');

      // The navigation does not scroll away with the page.
      const nav = page.getByRole('button', { name: /^Início/ });
      await scrollMain(0);
      const before = await nav.boundingBox();
      await scrollMain(10_000);
      const after = await nav.boundingBox();
      assert.ok(Math.abs(after.y - before.y) < 1, `the navigation moved from ${before.y} to ${after.y}`);

      // A failed start is shown where the person looks, the page scrolled anywhere.
      await scrollMain(0);
      await resume.click();
      const failure = home.locator('[data-start-block="capture_failure"] h2');
      await failure.waitFor();
      assert.ok(await inSight(failure));
      await shot(page, 'home-failure-860x640');

      // A quiet button has a fill and a colour of its own at rest, and hover changes it.
      const quiet = home.locator('[data-notice="muted_speech"]').getByRole('button', { name: 'Entendi' });
      const look = () => quiet.evaluate((b) => { const s = getComputedStyle(b); return { fill: s.backgroundColor, border: s.borderTopColor, colour: s.color }; });
      const atRest = await look();
      const text = await home.locator('[data-notice="muted_speech"] p').evaluate((p) => getComputedStyle(p).color);
      assert.notEqual(atRest.fill, 'rgba(0, 0, 0, 0)');
      assert.notEqual(atRest.colour, text);
      await quiet.hover();
      assert.notDeepEqual(await look(), atRest);
    },
  );
});
