// Page tests of the "session" window's panel against the stub bridge, under
// the program's policy: cards in the template's columns, the banner, the
// call-end countdown, the end dialog and the quit after the end, the cards
// reported as wholly visible, and the return to the top of a column.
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

async function withPanel(config, body, beforeLoad) {
  const view = await openPage(harness, 'session', {
    ...config,
    answers: { panel_whole_cards: { result: null }, ...(config.answers ?? {}) },
  }, beforeLoad);
  try {
    await view.page.locator('main[data-core="ready"]').waitFor();
    await view.waitForListening('core:card');
    await body(view);
    assert.deepEqual(await view.violations(), [], 'no content security policy violation');
    assert.deepEqual(await view.refusals(), [], 'every call reads as the core reads it');
    assert.deepEqual(view.pageErrors.map(String), []);
  } finally {
    await view.close();
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, `session-${name}.png`) });
const id = (n) => `card${String(n).padStart(18, '0')}`;
const card = (n, column, over = {}) => ({
  cardId: id(n),
  column,
  suggestionState: 'sourced',
  suggestion: `Sugestão ${n}: pergunte sobre o prazo da renovação.`,
  provenance: { sourceType: 'document', label: 'Tabela de preços', age: 'há 2 dias' },
  ...over,
});

test('cards fill the template columns, the first copy of an id wins, and whole cards are reported sorted', async () => {
  await withPanel({}, async (view) => {
    const { page } = view;
    await page.locator('[data-empty-message="listening"]').waitFor();
    await view.emit('core:session-time', { sessionTimeMs: 65_000, columnTemplate: 'generic' });
    await view.emit('core:notices', { notices: ['unsourced_suggestions_off'], readyDocuments: null, crmContextState: 'loaded', customerName: 'Acme', unknownNotice: false });
    await view.emit('core:card', card(2, 'IDEA'));
    await view.emit('core:card', card(1, 'QUESTION', { suggestionState: 'unsourced', provenance: null }));
    await view.emit('core:card', card(1, 'QUESTION', { suggestion: 'Outra' }));
    await view.emit('core:card', card(3, 'NEXT_STEP', { suggestionState: 'unavailable', suggestion: null, provenance: null }));
    await page.locator(`[data-row="${id(3)}"]`).waitFor();
    assert.deepEqual(await page.locator('.column-head .column-label').allTextContents(), ['Pergunta em aberto', 'Preocupação', 'Ideia', 'Próximo passo']);
    assert.equal(await page.locator(`[data-card="${id(1)}"] .suggestion`).textContent(), 'Sugestão 1: pergunte sobre o prazo da renovação.');
    assert.equal(await page.locator(`[data-card="${id(1)}"] .warning`).textContent(), 'Sugestão gerada pela IA: confirme antes de afirmar');
    assert.equal(await page.locator(`[data-row="${id(3)}"]`).textContent(), 'SUGESTÃO INDISPONÍVEL');
    assert.equal(await page.locator('[data-customer-place]').textContent(), 'Acme');
    assert.equal(await page.locator('[data-chip="sourced-only"]').textContent(), 'Só com fonte');
    assert.equal(await page.locator('[data-capture]').textContent(), 'Captura ligada');
    await page.waitForFunction((ids) => {
      const calls = window.__stub.callsOf('panel_whole_cards');
      return calls.length > 0 && JSON.stringify(calls.at(-1).cardIds) === JSON.stringify(ids);
    }, [id(1), id(2), id(3)]);
    const sent = (await view.calls('panel_whole_cards')).map((a) => a.cardIds);
    // Sent only on change: no two reports in a row are the same.
    for (let i = 1; i < sent.length; i++) assert.notDeepEqual(sent[i], sent[i - 1]);
    await shot(page, 'panel');
    // A new session starts from nothing.
    await view.emit('core:session-time', { sessionTimeMs: 0, columnTemplate: 'sales' });
    await page.locator('[data-empty-message="listening"]').waitFor();
  });
});

test('the banner shows the kind that comes first, and a bad notices payload shows the unknown notice', async () => {
  await withPanel({}, async (view) => {
    const { page } = view;
    await view.emit('core:card', card(1, 'QUESTION'));
    await view.emit('core:notices', { notices: ['other_language', 'indexing_in_progress'], readyDocuments: 1, unknownNotice: false, crmContextState: null, customerName: null, extra: true });
    const banner = page.locator('[data-warning-banner]');
    await banner.and(page.locator('[data-warning-banner="unknown_notice"]')).waitFor();
    assert.equal(await banner.locator('.banner-title').textContent(), 'Chegou um aviso que esta versão não mostra.');
    await view.emit('core:notices', { notices: ['other_language', 'indexing_in_progress'], readyDocuments: 1, unknownNotice: false, crmContextState: null, customerName: null });
    await page.locator('[data-warning-banner="other_language"]').waitFor();
    await view.emit('core:capture-health', { target: 'app_silent', microphone: 'healthy' });
    await page.locator('[data-warning-banner="app_silent"]').waitFor();
    await view.emit('core:connection', { offline: true });
    await page.locator('[data-warning-banner="offline"]').waitFor();
    assert.equal(
      await banner.locator('.banner-detail').textContent(),
      'O painel para de receber cartões novos e tenta voltar sozinho. O que está na tela continua aqui.',
    );
    await view.emit('core:connection', { offline: 'yes' });
    await page.waitForFunction(() => window.__stub.callsOf('log_window_error').some((a) => a.message.startsWith('the state of the connection was not read')));
    await shot(page, 'banner');
  });
});

test('with no card and the app silent the empty panel tells it, with "Trocar o app"', async () => {
  await withPanel({ answers: { switch_app: { result: null } } }, async (view) => {
    const { page } = view;
    await view.emit('core:capture-health', { target: 'app_silent', microphone: 'healthy' });
    const empty = page.locator('[data-empty-message="app_silent"]');
    await empty.waitFor();
    assert.equal(await page.locator('[data-warning-banner]').count(), 0);
    await empty.getByRole('button', { name: 'Trocar o app' }).click();
    await view.waitForCall('switch_app');
  });
});

test('the call-end countdown reaches 0:00 and holds both buttons back', async () => {
  await withPanel(
    {},
    async (view) => {
      const { page } = view;
      await view.emit('core:card', card(1, 'QUESTION'));
      await view.emit('core:call-end', { state: 'asked', graceMs: 118_200 });
      const banner = page.locator('[data-warning-banner="call_end"]');
      // Whole seconds rounded up: 118.2 s reads 1:59 (the clock also moves with real time).
      await banner.locator('.banner-detail', { hasText: /^A sessão fecha em 1:5\d\.$/ }).waitFor();
      await shot(page, 'call-end');
      await page.clock.runFor(118_200);
      await banner.locator('.banner-detail', { hasText: 'A sessão fecha em 0:00.' }).waitFor();
      assert.equal(await banner.getByRole('button', { name: 'Encerrar a sessão' }).getAttribute('aria-disabled'), 'true');
      assert.equal(await banner.getByRole('button', { name: 'Continuar na sessão' }).getAttribute('aria-disabled'), 'true');
      await view.emit('core:call-end', { state: 'withdrawn' });
      await page.waitForFunction(() => !document.querySelector('[data-warning-banner]'));
    },
    async (page) => {
      await page.clock.install({ time: 1_000_000 });
    },
  );
});

test('a quit request ends the session and then quits; a failed end does not quit', async () => {
  for (const endAnswer of [{ result: null }, { error: 'the session could not end' }]) {
    await withPanel({ answers: { end_session: endAnswer, quit_app: { result: null } } }, async (view) => {
      const { page } = view;
      await view.emit('core:quit-requested', null);
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Encerrar a sessão?').waitFor();
      assert.ok((await dialog.textContent()).includes('A captura para e a sessão fecha. Ela não volta sozinha: para ouvir de novo, ligue outra vez na abertura.'));
      if ('result' in endAnswer) await shot(page, 'end-dialog');
      await dialog.getByRole('button', { name: 'Encerrar a sessão' }).click();
      await view.waitForCall('end_session');
      await page.waitForFunction(() => !document.querySelector('dialog[open]'));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.equal((await view.calls('quit_app')).length, 'result' in endAnswer ? 1 : 0);
    });
  }
});

test('a device change without a headset stays until the next session; one with a headset goes after 10 s', async () => {
  await withPanel(
    {},
    async (view) => {
      const { page } = view;
      await view.emit('core:card', card(1, 'QUESTION'));
      await view.emit('core:device-change', { headset: 'confirmed' });
      await page.locator('[data-warning-banner="device_changed"]').waitFor();
      await page.clock.runFor(9_000);
      await view.emit('core:device-change', { headset: 'uncertain' });
      await page.clock.runFor(8_000);
      assert.equal(await page.locator('[data-warning-banner="device_changed"] .banner-detail').textContent(), 'A sessão continua no dispositivo novo.');
      await page.clock.runFor(3_000);
      await page.waitForFunction(() => !document.querySelector('[data-warning-banner]'));
      await view.emit('core:device-change', { headset: 'absent' });
      await page.locator('[data-warning-banner="device_changed"]').waitFor();
      await page.clock.runFor(60_000);
      assert.equal(await page.locator('[data-warning-banner="device_changed"]').count(), 1);
      await view.emit('core:session-time', { sessionTimeMs: 0, columnTemplate: 'sales' });
      await page.waitForFunction(() => !document.querySelector('[data-warning-banner]'));
    },
    async (page) => {
      await page.clock.install({ time: 1_000_000 });
    },
  );
});

test('a column scrolled down returns to the top by itself after 20 s, showing "Novos cartões" meanwhile', async () => {
  await withPanel(
    {},
    async (view) => {
      const { page } = view;
      for (let n = 1; n <= 12; n++) await view.emit('core:card', card(n, 'QUESTION'));
      await page.locator(`[data-card="${id(12)}"]`).waitFor();
      const stack = page.locator('[data-column="QUESTION"] .stack');
      await stack.evaluate((el) => el.scrollTo({ top: 300, behavior: 'instant' }));
      await page.locator('[data-column="QUESTION"][data-scrolled="true"]').waitFor();
      await view.emit('core:card', card(13, 'QUESTION'));
      await page.locator('[data-column="QUESTION"] .new-cards', { hasText: 'Novos cartões' }).waitFor();
      await page.clock.runFor(20_001);
      await page.waitForFunction(() => document.querySelector('[data-column="QUESTION"] .stack').scrollTop < 1);
      await page.waitForFunction(() => !document.querySelector('[data-column="QUESTION"] .new-cards'));
    },
    async (page) => {
      await page.clock.install({ time: 1_000_000 });
    },
  );
});

const READY_RESULT = {
  summary: 'O cliente quer renovar.',
  nextSteps: ['Enviar proposta'],
  unansweredQuestions: [],
  mentionedCards: [],
  gaps: [],
  contactLost: false,
  repSideMissing: false,
  qualification: null,
  decisions: ['Renovar por um ano'],
};

test('the end view asks while the summary is prepared, every 5000 ms, and stops once it is ready', async () => {
  await withPanel(
    { answers: { session_summary: { manual: true }, 'frame:clipboard_write_text': { result: null } } },
    async (view) => {
      const { page } = view;
      await view.emit('core:session-end', { close_reason: 'rep_ended', admin: false });
      await page.locator('[data-view="end"] [data-session-end="preparing"]').waitFor();
      await view.waitForWaiting('session_summary');
      await view.release('session_summary', { result: { state: 'preparing', closeReason: null, result: null, missingHalf: null } });
      await page.locator('.summary-view .skeleton').waitFor();
      // The page's clock also moves with real time: keep a margin around 5000 ms.
      await page.clock.runFor(4_000);
      assert.equal((await view.calls('session_summary')).length, 1);
      await page.clock.runFor(1_500);
      await view.waitForWaiting('session_summary');
      await view.release('session_summary', { result: { state: 'ready', closeReason: 'rep_ended', result: READY_RESULT } });
      await page.locator('[data-session-end="ready"]').waitFor();
      assert.deepEqual(await page.locator('.block h2').allTextContents(), ['Resumo', 'Perguntas sem resposta', 'Próximos passos', 'Decisões']);
      await page.clock.runFor(20_000);
      assert.equal((await view.calls('session_summary')).length, 2);
      await shot(page, 'end-ready');
      await page.locator('[data-block="next-steps"]').getByRole('button', { name: 'Copiar' }).click();
      await view.waitForCall('frame:clipboard_write_text');
      assert.deepEqual(await view.calls('frame:clipboard_write_text'), [{ text: '- Enviar proposta' }]);
      await page.locator('[data-block="next-steps"]').getByRole('button', { name: 'Copiado' }).waitFor();
    },
    async (page) => {
      await page.clock.install({ time: 1_000_000 });
    },
  );
});

test('an unreachable summary keeps being asked until "Voltar"; an ended access asks nothing', async () => {
  await withPanel(
    { answers: { session_summary: { result: { state: 'unreachable' } } } },
    async (view) => {
      const { page } = view;
      await view.emit('core:session-end', { close_reason: null, admin: false });
      await page.locator('[data-session-end="unreachable"]').waitFor();
      await page.clock.runFor(10_001);
      await view.waitForCall('session_summary', 3);
      await page.getByRole('button', { name: 'Voltar' }).click();
      await view.waitForCall('frame:close');
      await page.clock.runFor(20_000);
      assert.equal((await view.calls('session_summary')).length, 3);

      await view.emit('core:session-end', { close_reason: 'deleted', admin: true });
      const ended = page.locator('[data-session-end="access_ended"][data-access-ended="deleted"]');
      await ended.waitFor();
      assert.equal(await ended.locator('h2').textContent(), 'Esta sessão foi excluída.');
      await page.clock.runFor(20_000);
      assert.equal((await view.calls('session_summary')).length, 3);
      await shot(page, 'end-deleted');
    },
    async (page) => {
      await page.clock.install({ time: 1_000_000 });
    },
  );
});

test('the history view asks for its line and downloads the transcript', async () => {
  const line = {
    sessionId: 'BBBBBBBBBBBBBBBBBBBBBB',
    startedAt: '2026-03-04T12:30:00Z',
    sessionTimeMs: 600_000,
    customerName: 'Globex',
    summaryState: 'ready',
    retryAllowed: false,
    missingHalf: null,
    transcriptDownloadable: true,
  };
  await withPanel(
    {
      answers: {
        history_summary: { result: { state: 'ready', closeReason: 'call_ended', result: READY_RESULT } },
        download_transcript: { result: { state: 'saved' } },
      },
    },
    async (view) => {
      const { page } = view;
      await view.emit('core:history', line);
      await page.locator('[data-view="history"] [data-session-end="ready"]').waitFor();
      assert.deepEqual(await view.calls('history_summary'), [{ sessionId: 'BBBBBBBBBBBBBBBBBBBBBB' }]);
      assert.equal(await page.locator('[data-customer-place]').textContent(), 'Globex');
      await page.getByRole('button', { name: 'Baixar a transcrição' }).click();
      await page.locator('.toast', { hasText: 'Transcrição salva.' }).waitFor();
      await shot(page, 'history');
      // A line that fails its check shows "failed" and asks nothing.
      await view.emit('core:history', { ...line, sessionId: 'short' });
      await page.locator('[data-view="history"] [data-session-end="failed"]').waitFor();
      assert.equal((await view.calls('history_summary')).length, 1);
    },
  );
});

test('the session clock shows the time at once when the page becomes visible again', async () => {
  await withPanel(
    {},
    async (view) => {
      const { page } = view;
      await view.emit('core:session-time', { sessionTimeMs: 65_000, columnTemplate: 'sales' });
      await page.locator('[data-clock]', { hasText: '01:05' }).waitFor();
      // Time goes on while no timer runs, as for a hidden page.
      await page.clock.pauseAt(1_000_000 + 10_000);
      await page.clock.setSystemTime(1_000_000 + 10_000 + 120_000);
      const shown = await page.locator('[data-clock]').textContent();
      assert.ok(shown.startsWith('01:'), shown);
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await page.locator('[data-clock]', { hasText: /^03:/ }).waitFor();
    },
    async (page) => {
      await page.clock.install({ time: 1_000_000 });
    },
  );
});

test('each column has its own line symbol and each source its icon, on the panel and in the end view', async () => {
  const symbols = async (page) =>
    page.$$eval('.column-head svg[data-symbol]', (all) =>
      all.map((s) => ({ column: s.dataset.symbol, viewBox: s.getAttribute('viewBox'), stroke: s.getAttribute('stroke-width'), drawing: s.innerHTML })),
    );
  const crmCard = card(5, 'OBJECTION', { provenance: { sourceType: 'crm', label: 'HubSpot: Acme', age: null } });
  await withPanel(
    { answers: { history_summary: { result: { state: 'ready', closeReason: null, result: { ...READY_RESULT, mentionedCards: [card(6, 'PAIN'), { ...crmCard, cardId: id(7) }] } } } } },
    async (view) => {
      const { page } = view;
      const drawings = new Map();
      for (const [template, columns] of [
        ['sales', ['QUESTION', 'PAIN', 'OBJECTION', 'COMPETITOR']],
        ['generic', ['QUESTION', 'CONCERN', 'IDEA', 'NEXT_STEP']],
      ]) {
        await view.emit('core:session-time', { sessionTimeMs: 0, columnTemplate: template });
        // The columns show once a card is there.
        await view.emit('core:card', card(1, 'QUESTION'));
        await page.locator(`[data-column="${columns[1]}"] .column-head svg`).waitFor();
        const shown = await symbols(page);
        assert.deepEqual(shown.map((s) => s.column), columns);
        for (const s of shown) {
          assert.equal(s.viewBox, '0 0 16 16', s.column);
          assert.equal(s.stroke, '1.6', s.column);
          drawings.set(s.column, s.drawing);
        }
      }
      // Seven columns, seven drawings.
      assert.equal(new Set(drawings.values()).size, 7);

      await view.emit('core:session-time', { sessionTimeMs: 0, columnTemplate: 'sales' });
      await view.emit('core:card', card(4, 'PAIN'));
      await view.emit('core:card', crmCard);
      const documentCard = page.locator(`[data-card="${id(4)}"] .provenance`);
      await documentCard.locator('svg[data-source-icon="document"]').waitFor();
      assert.equal(await documentCard.textContent(), 'Tabela de preços');
      const fromCrm = page.locator(`[data-card="${id(5)}"] .provenance`);
      await fromCrm.locator('svg[data-source-icon="crm"]').waitFor();
      assert.equal(await fromCrm.textContent(), 'HubSpot: Acme');
      assert.notEqual(
        await documentCard.locator('svg').innerHTML(),
        await fromCrm.locator('svg').innerHTML(),
      );
      await shot(page, 'panel-symbols');

      // The end view's cited cards carry the column's symbol and the source's icon.
      await view.emit('core:history', {
        sessionId: 'BBBBBBBBBBBBBBBBBBBBBB', startedAt: '2026-03-04T12:30:00Z', sessionTimeMs: 600_000, customerName: null,
        summaryState: 'ready', retryAllowed: false, missingHalf: null, transcriptDownloadable: false,
      });
      const cited = page.locator(`.cited[data-card="${id(6)}"]`);
      await cited.locator('svg[data-symbol="PAIN"]').waitFor();
      await cited.locator('svg[data-source-icon="document"]').waitFor();
      await page.locator(`.cited[data-card="${id(7)}"] svg[data-source-icon="crm"]`).waitFor();
      await page.locator(`.cited[data-card="${id(7)}"] svg[data-symbol="OBJECTION"]`).waitFor();
      await shot(page, 'history-symbols');
    },
  );
});
