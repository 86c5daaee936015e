// The opening window's rules, one table each.
import { describe, expect, test } from 'vitest';
import { contextTooLong, countWords, searchTerm, startArgs, startBlock, checkInterrupted, checkStartAnswer, checkCrmSearch, type BlockInput, type StartInput } from '../../src/opening/home/logic';
import { folderName, folderNameProblem, sections, glance, checkUploadReport, type Document } from '../../src/opening/documents/logic';
import { capture, parseCombination, spell, checkChange } from '../../src/opening/shortcuts/logic';
import { formatPhone, checkSupportContact, wellFormed } from '../../src/opening/help';
import { checkAudioTestEvent, checkDetectedApps } from '../../src/opening/wire';

const words = (n: number) => Array.from({ length: n }, () => 'palavra').join(' ');

test('the meeting context: word and character limits', () => {
  const table: Array<[string, number, boolean]> = [
    ['', 0, false],
    ['  \n\t ', 0, false],
    ['um\u0000dois\u0007três', 3, false],
    [words(150), 150, false],
    [words(151), 151, true],
    ['a'.repeat(2000), 1, false],
    ['a'.repeat(2001), 1, true],
    ['😀'.repeat(2000), 1, false], // code points, not UTF-16 units
  ];
  for (const [text, n, over] of table) {
    expect([countWords(text), contextTooLong(text)], JSON.stringify(text.slice(0, 20))).toEqual([n, over]);
  }
});

test('the search term is sent only from 1 to 200 characters after trimming', () => {
  const table: Array<[string, string | null]> = [
    ['', null],
    ['   ', null],
    ['  Acme  ', 'Acme'],
    ['a'.repeat(200), 'a'.repeat(200)],
    [` ${'a'.repeat(200)} `, 'a'.repeat(200)],
    ['a'.repeat(201), null],
  ];
  for (const [raw, sent] of table) expect(searchTerm(raw)).toBe(sent);
});

test('start_session carries each optional argument only when it says something', () => {
  const base: StartInput = {
    appId: 'us.zoom.xos',
    crm: null,
    template: 'sales',
    accountTemplate: 'sales',
    hasFolders: false,
    folder: null,
    context: '',
  };
  const table: Array<[Partial<StartInput>, Record<string, unknown>]> = [
    [{}, { appId: 'us.zoom.xos' }],
    [{ template: 'generic' }, { appId: 'us.zoom.xos', columnTemplate: 'generic' }],
    [{ template: 'generic', accountTemplate: 'generic' }, { appId: 'us.zoom.xos' }],
    [{ crm: { crmSystem: 'hubspot', externalId: '42', name: 'Acme' } }, { appId: 'us.zoom.xos', crmRecord: { crmSystem: 'hubspot', externalId: '42' } }],
    [{ folder: { kind: 'general' } }, { appId: 'us.zoom.xos' }],
    [{ hasFolders: true, folder: { kind: 'general' } }, { appId: 'us.zoom.xos', folderChoice: { kind: 'general' } }],
    [{ hasFolders: true, folder: { kind: 'folder', folderId: 'f' } }, { appId: 'us.zoom.xos', folderChoice: { kind: 'folder', folderId: 'f' } }],
    [{ context: '   ' }, { appId: 'us.zoom.xos' }],
    [{ context: 'quer desconto \uD800' }, { appId: 'us.zoom.xos', meetingContext: 'quer desconto \uFFFD' }],
  ];
  for (const [change, args] of table) expect(startArgs({ ...base, ...change })).toEqual(args);
});

test('the start block: the first that applies', () => {
  const base: BlockInput = {
    lastStart: null,
    appsState: 'listed',
    appsRunning: 1,
    microphoneBlocked: false,
    exclusionRefused: false,
    captureFailure: null,
    appChosen: true,
    interrupted: false,
  };
  const table: Array<[Partial<BlockInput>, string]> = [
    [{}, 'ready'],
    [{ interrupted: true }, 'interrupted'],
    [{ appChosen: false }, 'waiting'],
    [{ appChosen: false, interrupted: true }, 'interrupted_no_app'],
    [{ captureFailure: 'no_microphone' }, 'capture_failure'],
    [{ captureFailure: 'no_microphone', appChosen: false }, 'waiting'],
    [{ exclusionRefused: true, captureFailure: 'failed' }, 'capture_exclusion'],
    [{ lastStart: { state: 'capture_exclusion_refused' } }, 'capture_exclusion'],
    [{ microphoneBlocked: true, exclusionRefused: true }, 'microphone_blocked'],
    [{ lastStart: { state: 'microphone_blocked' } }, 'microphone_blocked'],
    [{ appsRunning: 0, microphoneBlocked: true }, 'no_app'],
    [{ appsState: 'unavailable', appsRunning: 0 }, 'ready'],
    [{ lastStart: { state: 'refused', reason: 'no_indexed_document' }, appsRunning: 0 }, 'no_indexed_document'],
    [{ lastStart: { state: 'refused', reason: 'folder_required' } }, 'refused'],
    [{ lastStart: { state: 'refused', reason: 'contract_version_outside_window' } }, 'outside_window'],
    [{ appsState: 'outside_window', lastStart: { state: 'refused', reason: 'folder_required' } }, 'outside_window'],
    [{ lastStart: { state: 'unreachable' }, appsState: 'outside_window' }, 'unreachable'],
  ];
  for (const [change, block] of table) expect(startBlock({ ...base, ...change }), JSON.stringify(change)).toBe(block);
});

test('answers of the home page that fail their check', () => {
  const table: Array<[() => unknown, string]> = [
    [() => checkStartAnswer({ state: 'refused' }, 'start_session'), 'start_session.reason: missing'],
    [() => checkStartAnswer({ state: 'started', reason: 'x' }, 'start_session'), 'start_session: has a field it never carries, got "reason"'],
    [() => checkInterrupted({ state: 'interrupted', interruption: null, column_template: null, folder_name: null }), 'interrupted_session.meeting_context: missing'],
    [() => checkInterrupted({ state: 'interrupted', interruption: null, column_template: null, folder_name: null, meeting_context: '   ' }), 'interrupted_session.meeting_context: must be a text, got a string of 3 characters'],
    [() => checkCrmSearch({ state: 'answered', result: 'records', records: [] }), 'search_crm_customer.records: only with records, got records'],
    [() => checkCrmSearch({ state: 'answered', result: 'no_records', records: [{ crmSystem: 'hubspot', externalId: '1', name: 'A' }] }), 'search_crm_customer.records: only with records, got no_records'],
    [() => checkAudioTestEvent({ state: 'running', rep: { level_dbfs: -91, heard: true }, counterpart: null }, 'core:audio-test'), 'core:audio-test.rep.level_dbfs: must be a whole number from -90 to 0, got a number'],
    [() => checkAudioTestEvent({ state: 'running', rep: { level_dbfs: 0.5, heard: true }, counterpart: null }, 'core:audio-test'), 'core:audio-test.rep.level_dbfs: must be a whole number from -90 to 0, got a number'],
    [() => checkDetectedApps({ state: 'listed', running: [], recognized: [], chosen: 'x' }, 'detected_apps'), 'detected_apps.chosen: must be the app_id of a running app'],
  ];
  for (const [read, message] of table) expect(read).toThrow(message);
});

test('folder names: trimmed, in NFC, at most 80 characters, nothing invisible', () => {
  const table: Array<[string, string, string | null]> = [
    ['   ', '', 'Escreva o nome da pasta.'],
    ['  Propostas  ', 'Propostas', null],
    ['a'.repeat(80), 'a'.repeat(80), null],
    [` ${'a'.repeat(81)} `, 'a'.repeat(81), 'Use até 80 caracteres no nome da pasta.'],
    ['e\u0301'.repeat(80), 'é'.repeat(80), null], // 160 code points before NFC, 80 after
    ['Pro\u200Bpostas', 'Pro\u200Bpostas', 'Tire do nome as quebras de linha e os caracteres invisíveis.'],
    ['Pro\npostas', 'Pro\npostas', 'Tire do nome as quebras de linha e os caracteres invisíveis.'],
  ];
  for (const [raw, name, problem] of table) {
    expect(folderName(raw)).toBe(name);
    expect(folderNameProblem(folderName(raw))).toBe(problem);
  }
});

describe('documents', () => {
  const doc = (id: string, folderId: string | null, state: Document['indexingState']): Document => ({
    documentId: id,
    folderId,
    label: id,
    fileName: `${id}.pdf`,
    indexingState: state,
    notIndexedReason: state === 'not_indexed' ? 'too_large' : null,
    uploadedAt: '2026-03-04T12:30:00Z',
    uploadedBy: { name: null, own: true },
    manageable: true,
  });

  test('sections: not indexed first, then Gerais, then each folder, with their empty texts', () => {
    const folders = [
      { folderId: 'f1', name: 'Propostas' },
      { folderId: 'f2', name: 'Vazia' },
    ];
    const shown = sections([doc('a', null, 'indexed'), doc('b', 'f1', 'not_indexed'), doc('c', null, 'indexing')], folders).map((s) => [
      s.title,
      s.documents.map((d) => d.documentId),
      s.empty,
    ]);
    expect(shown).toEqual([
      ['Não indexados', ['b'], null],
      ['Gerais', ['a', 'c'], null],
      ['Propostas', [], 'Os documentos desta pasta estão em Não indexados, acima.'],
      ['Vazia', [], 'Nenhum documento nesta pasta.'],
    ]);
    expect(sections([], [])[0].empty).toBe('Nenhum documento geral.');
    expect(glance([doc('a', null, 'indexed'), doc('b', null, 'not_indexed'), doc('c', null, 'indexing'), doc('d', null, 'indexing')])).toEqual([
      '1 pronto',
      '2 indexando',
      '1 não indexado',
    ]);
  });

  test('an upload report that fails its check', () => {
    expect(() => checkUploadReport({ state: 'sent', sent: 1, failed: -1, skipped: 0, same_name: [] })).toThrow(
      'upload_dropped_documents.failed: must be a whole number from 0, got a number',
    );
    expect(checkUploadReport({ state: 'sent', sent: 2, failed: 1, skipped: 1, same_name: [] })).toEqual({ sent: 2, failed: 1, skipped: 1, sameName: [] });
  });
});

test('shortcut combinations: the check, the spelling and the capture', () => {
  const checks: Array<[string, boolean]> = [
    ['ctrl+alt+cmd+KeyV', true],
    ['ctrl+F13', true],
    ['ctrl+alt+F12', false],
    ['alt+ctrl+KeyA', false],
    ['shift+KeyA', false],
    ['ctrl+Digit0', true],
    ['ctrl+F25', false],
    ['ctrl+Space', false],
  ];
  for (const [text, ok] of checks) expect(parseCombination(text) !== null, text).toBe(ok);
  expect(spell('ctrl+alt+cmd+KeyV', 'macos')).toBe('Control + Option + Command + V');
  expect(spell('ctrl+shift+Digit7', 'macos')).toBe('Control + Shift + 7');

  const press = (code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  const captures: Array<[ReturnType<typeof press>, 'macos' | 'windows', unknown]> = [
    [press('KeyA', { shiftKey: true }), 'macos', { kind: 'ignored' }],
    [press('ControlLeft', { ctrlKey: true }), 'macos', { kind: 'ignored' }],
    [press('Escape'), 'macos', { kind: 'cancel' }],
    [press('KeyK', { metaKey: true, shiftKey: true }), 'macos', { kind: 'combination', text: 'shift+cmd+KeyK' }],
    [press('KeyK', { metaKey: true }), 'windows', { kind: 'ignored' }],
    [press('F5', { ctrlKey: true, altKey: true }), 'macos', { kind: 'combination', text: 'ctrl+alt+F5' }],
    [press('F12', { ctrlKey: true }), 'macos', { kind: 'ignored' }],
  ];
  for (const [p, platform, got] of captures) expect(capture(p, platform), JSON.stringify(p)).toEqual(got);
  expect(() =>
    checkChange({ outcome: 'changed', refusal: 'incomplete', shortcuts: { reopen: { combination: 'ctrl+KeyA', registered: true }, panic: { combination: 'ctrl+KeyB', registered: true } } }),
  ).toThrow('change_global_shortcut: has a field it never carries, got "refusal"');
});

test('the support phone and the request text', () => {
  const phones: Array<[string, string]> = [
    ['5511912345678', '+55 11 91234-5678'],
    ['551112345678', '+55 11 1234-5678'],
    ['14155550100', '+14155550100'],
    ['55119123456789', '+55119123456789'],
  ];
  for (const [digits, shown] of phones) expect(formatPhone(digits)).toBe(shown);
  expect(checkSupportContact(null)).toBeNull();
  expect(() => checkSupportContact('0551191234567')).toThrow('support_contact: must be international digits or null, got a string of 13 characters');
  expect(() => checkSupportContact('1234567')).toThrow('must be international digits or null');
  expect(wellFormed('a\uDC00b\uD83D\uDE00')).toBe('a\uFFFDb\uD83D\uDE00');
});
