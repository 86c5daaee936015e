import { expect, test } from 'vitest';
import * as texts from '../../src/shared/texts';
import { CARD_COLUMNS, NOT_INDEXED_REASONS } from '../../src/shared/values';

test('every column and every not-indexed reason has its text', () => {
  for (const c of CARD_COLUMNS) expect(texts.columns[c]).toMatch(/\S/);
  for (const r of NOT_INDEXED_REASONS) expect(texts.notIndexedReasons[r]).toMatch(/^Não indexado: /);
});

test('counted texts take the singular for one', () => {
  expect(texts.banner.indexing_in_progress.ready(1)).toBe(
    '1 já está pronto e entra nas sugestões. Os outros entram quando terminarem.',
  );
  expect(texts.banner.indexing_in_progress.ready(3)).toBe(
    '3 já estão prontos e entram nas sugestões. Os outros entram quando terminarem.',
  );
  expect(texts.summary.gaps.untranscribed('14:05', '14:09', 1)).toBe('Das 14:05 às 14:09, 1 fala não virou texto.');
  expect(texts.summary.gaps.untranscribedSameMinute('14:05', 2)).toBe('Às 14:05, 2 falas não viraram texto.');
  expect(texts.documents.glanceReady(0)).toBe('Nenhum pronto');
  expect(texts.documents.glanceReady(1)).toBe('1 pronto');
  expect(texts.documents.glanceReady(4)).toBe('4 prontos');
  expect(texts.documents.sending(1)).toBe('Enviando 1 arquivo.');
  expect(texts.documents.notUploaded(2)).toBe('2 arquivos não subiram. Confira a conexão e arraste de novo.');
  expect(texts.accountPage.aiConnections(1)).toBe('1 IA conectada');
  expect(texts.accountPage.aiConnections(2)).toBe('2 IAs conectadas');
  expect(texts.home.tiles.indexing(2)).toBe('2 ainda estão indexando.');
});

test('filled texts', () => {
  expect(texts.summary.headline.partial.withoutRetry(texts.summary.headline.partial.passMissing)).toBe(
    'As perguntas desta reunião não saíram. O Tesk já tentou de novo o máximo de vezes para esta sessão.',
  );
  expect(texts.accountPage.inAccount('Acme', true)).toBe('Você está na conta Acme, e você a administra.');
  expect(texts.accountPage.inAccount('Acme', false)).toBe('Você está na conta Acme.');
  expect(texts.home.interruption.chooseAppFirst(texts.home.interruption.suspended)).toBe(
    'A máquina suspendeu, e a captura parou. A sessão continua aberta. Escolha o app da reunião abaixo e continue a mesma sessão, ou comece outra.',
  );
  expect(texts.home.interruption.chooseAppFirst(texts.home.interruption.app_switch)).toBe(texts.home.interruption.app_switch);
});
