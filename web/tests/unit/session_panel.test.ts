// The session panel's rules, one table each.
import { expect, test } from 'vitest';
import { bannerKind, checkCard, readNotices, START_NOTICES, wholeCards, type BannerInput } from '../../src/session/panel';

const ID = 'AAAAAAAAAAAAAAAAAAAAAA';

test('the notices reader never drops a payload', () => {
  const table: Array<[unknown, object]> = [
    [null, { ...START_NOTICES, unknownNotice: true }],
    [[], { ...START_NOTICES, unknownNotice: true }],
    [{ notices: [], unknownNotice: false }, START_NOTICES],
    [{ notices: [] }, { ...START_NOTICES, unknownNotice: true }],
    [{ notices: ['no_documents'], unknownNotice: false, extra: 1 }, { ...START_NOTICES, notices: ['no_documents'], unknownNotice: true }],
    [
      { notices: 'no_documents', crmContextState: 'loaded', customerName: 'Acme', unknownNotice: false },
      { ...START_NOTICES, crmContextState: 'loaded', customerName: 'Acme', unknownNotice: true },
    ],
    [{ notices: ['session_taken', 'other_language', 'other_language'], unknownNotice: false }, { ...START_NOTICES, notices: ['other_language'] }],
    [{ notices: ['indexing_in_progress'], unknownNotice: false }, { ...START_NOTICES, unknownNotice: true }],
    [{ notices: ['indexing_in_progress'], readyDocuments: 2, unknownNotice: false }, { ...START_NOTICES, notices: ['indexing_in_progress'], readyDocuments: 2 }],
    [{ notices: ['no_documents'], readyDocuments: 2, unknownNotice: false }, { ...START_NOTICES, notices: ['no_documents'] }],
    [{ notices: ['no_documents'], readyDocuments: -1, unknownNotice: false }, { ...START_NOTICES, notices: ['no_documents'], unknownNotice: true }],
    [{ notices: ['future_kind', 'no_documents'], unknownNotice: false }, { ...START_NOTICES, notices: ['no_documents'], unknownNotice: true }],
    [{ notices: [], crmContextState: 'lost', customerName: 7, unknownNotice: false }, START_NOTICES],
  ];
  for (const [payload, read] of table) expect(readNotices(payload), JSON.stringify(payload)).toEqual(read);
});

test('the banner shows the first present kind', () => {
  const base: BannerInput = {
    notices: START_NOTICES,
    callEnd: false,
    offline: false,
    target: 'healthy',
    microphone: 'healthy',
    deviceChange: false,
    cards: 1,
  };
  const with_ = (notices: string[], extra: Partial<typeof START_NOTICES> = {}) => ({ ...START_NOTICES, notices, ...extra }) as never;
  const table: Array<[Partial<BannerInput>, string | null]> = [
    [{}, null],
    [{ notices: with_(['unsourced_suggestions_off']) }, null],
    [{ notices: with_(['no_documents', 'other_language']) }, 'other_language'],
    [{ notices: with_(['indexing_in_progress'], { readyDocuments: 0 }), deviceChange: true }, 'device_changed'],
    [{ target: 'app_silent', microphone: 'silent' }, 'app_silent'],
    [{ target: 'app_silent', cards: 0, microphone: 'silent' }, 'microphone_silent'],
    [{ target: 'capture_broken', cards: 0 }, null],
    [{ notices: with_(['suggestions_unavailable']), target: 'capture_broken' }, 'suggestions_unavailable'],
    [{ notices: with_(['transcription_unavailable', 'classification_unavailable']) }, 'transcription_unavailable'],
    [{ notices: with_([], { unknownNotice: true }) }, 'unknown_notice'],
    [{ offline: true, notices: with_([], { unknownNotice: true }) }, 'offline'],
    [{ notices: with_(['closing_no_speech']), offline: true }, 'closing_no_speech'],
    [{ callEnd: true, notices: with_(['closing_no_speech']) }, 'call_end'],
  ];
  for (const [change, kind] of table) expect(bannerKind({ ...base, ...change }), JSON.stringify(change)).toBe(kind);
});

test('cards that fail their check', () => {
  const card = (over: object) => ({ cardId: ID, column: 'QUESTION', suggestionState: 'unsourced', suggestion: 'Pergunte o prazo', provenance: null, ...over });
  const table: Array<[object, string | null]> = [
    [card({}), null],
    [card({ suggestionState: 'unavailable', suggestion: null }), null],
    [card({ suggestionState: 'unavailable' }), 'core:card.suggestion: only with unavailable, got unavailable'],
    [card({ suggestion: '   ' }), 'core:card.suggestion: must be a text, got a string of 3 characters'],
    [card({ suggestionState: 'sourced', provenance: { sourceType: 'document', label: 'Tabela', age: 'há 2 dias' } }), null],
    [card({ suggestionState: 'sourced', provenance: { sourceType: 'crm', label: 'HubSpot', age: null } }), null],
    [card({ suggestionState: 'sourced', provenance: { sourceType: 'crm', label: 'HubSpot', age: 'ontem' } }), 'core:card.provenance.age: only with document, got crm'],
    [card({ provenance: { sourceType: 'crm', label: 'HubSpot', age: null } }), 'core:card.provenance: only with sourced, got unsourced'],
    [card({ cardId: 'short' }), 'core:card.cardId: must be 22 base64url characters, got "short"'],
    [card({ column: 'RISK' }), 'core:card.column: unknown value, got "RISK"'],
    [{ ...card({}), extra: 1 }, 'core:card: has a field it never carries, got "extra"'],
  ];
  for (const [payload, problem] of table) {
    if (problem === null) expect(() => checkCard(payload)).not.toThrow();
    else expect(() => checkCard(payload)).toThrow(problem);
  }
});

test('whole cards: the template columns joined and sorted', () => {
  const per = new Map<string, Set<string>>([
    ['QUESTION', new Set(['c', 'a'])],
    ['PAIN', new Set(['b'])],
    ['IDEA', new Set(['z'])],
  ]);
  expect(wholeCards(per, ['QUESTION', 'PAIN', 'OBJECTION', 'COMPETITOR'])).toEqual(['a', 'b', 'c']);
});
