// The session panel's reading of the core's events and its rules: the cards,
// the notices reader (which never drops a payload), the banner's priority and
// the countdown's text.

import {
  checkAText,
  checkBoolean,
  checkCardId,
  checkEnum,
  checkRecord,
  checkWholeFrom0,
  fail,
  isRecord,
  nullable,
} from '../shared/wire';
import {
  CARD_COLUMNS,
  COLUMN_TEMPLATES,
  SESSION_NOTICES,
  SOURCE_TYPES,
  SUGGESTION_STATES,
  TARGET_HEALTHS,
  type CardColumn,
  type ColumnTemplate,
} from '../shared/values';

export const TEMPLATE_COLUMNS: Readonly<Record<ColumnTemplate, readonly CardColumn[]>> = {
  sales: ['QUESTION', 'PAIN', 'OBJECTION', 'COMPETITOR'],
  generic: ['QUESTION', 'CONCERN', 'IDEA', 'NEXT_STEP'],
};

export interface Provenance {
  sourceType: 'document' | 'crm';
  label: string;
  age: string | null;
}

export interface Card {
  cardId: string;
  column: CardColumn;
  suggestionState: (typeof SUGGESTION_STATES)[number];
  suggestion: string | null;
  provenance: Provenance | null;
}

export function checkCard(value: unknown, field = 'core:card'): Card {
  const r = checkRecord(value, field, {
    keys: ['cardId', 'column', 'suggestionState', 'suggestion', 'provenance'],
    allRequired: true,
  });
  const suggestionState = checkEnum(r.suggestionState, SUGGESTION_STATES, `${field}.suggestionState`);
  const unavailable = suggestionState === 'unavailable';
  const suggestion = unavailable
    ? r.suggestion === null
      ? null
      : fail(`${field}.suggestion`, `only with unavailable, got ${suggestionState}`)
    : checkAText(r.suggestion, `${field}.suggestion`);
  let provenance: Provenance | null = null;
  if (suggestionState === 'sourced') {
    const p = checkRecord(r.provenance, `${field}.provenance`, { keys: ['sourceType', 'label', 'age'], allRequired: true });
    const sourceType = checkEnum(p.sourceType, SOURCE_TYPES, `${field}.provenance.sourceType`);
    provenance = {
      sourceType,
      label: checkAText(p.label, `${field}.provenance.label`),
      age:
        sourceType === 'document'
          ? checkAText(p.age, `${field}.provenance.age`)
          : p.age === null
            ? null
            : fail(`${field}.provenance.age`, `only with document, got ${sourceType}`),
    };
  } else if (r.provenance !== null) {
    fail(`${field}.provenance`, `only with sourced, got ${suggestionState}`);
  }
  return {
    cardId: checkCardId(r.cardId, `${field}.cardId`),
    column: checkEnum(r.column, CARD_COLUMNS, `${field}.column`),
    suggestionState,
    suggestion,
    provenance,
  };
}

export function checkSessionTime(value: unknown, field = 'core:session-time'): { sessionTimeMs: number; columnTemplate: ColumnTemplate } {
  const r = checkRecord(value, field, { keys: ['sessionTimeMs', 'columnTemplate'], allRequired: true });
  return {
    sessionTimeMs: checkWholeFrom0(r.sessionTimeMs, `${field}.sessionTimeMs`),
    columnTemplate: checkEnum(r.columnTemplate, COLUMN_TEMPLATES, `${field}.columnTemplate`),
  };
}

export type CallEnd = { state: 'asked'; graceMs: number } | { state: 'withdrawn' };

export function checkCallEnd(value: unknown, field = 'core:call-end'): CallEnd {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['asked', 'withdrawn'] as const, `${field}.state`);
  if (state === 'withdrawn') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'graceMs'], allRequired: true });
  const graceMs = checkWholeFrom0(r.graceMs, `${field}.graceMs`);
  if (graceMs === 0) fail(`${field}.graceMs`, 'must have at least 1, got a number');
  return { state, graceMs };
}

export function checkConnection(value: unknown, field = 'core:connection'): boolean {
  return checkBoolean(checkRecord(value, field, { keys: ['offline'], allRequired: true }).offline, `${field}.offline`);
}

export function checkCaptureHealth(value: unknown, field = 'core:capture-health') {
  const r = checkRecord(value, field, { keys: ['target', 'microphone'], allRequired: true });
  return {
    target: checkEnum(r.target, TARGET_HEALTHS, `${field}.target`),
    microphone: checkEnum(r.microphone, ['healthy', 'silent'] as const, `${field}.microphone`),
  };
}

export function checkDeviceChange(value: unknown, field = 'core:device-change'): 'confirmed' | 'absent' | 'uncertain' {
  return checkEnum(checkRecord(value, field, { keys: ['headset'], allRequired: true }).headset, ['confirmed', 'absent', 'uncertain'] as const, `${field}.headset`);
}

export type SessionNotice = (typeof SESSION_NOTICES)[number];

export interface Notices {
  notices: SessionNotice[];
  readyDocuments: number | null;
  crmContextState: 'loaded' | 'none' | 'not_loaded' | null;
  customerName: string | null;
  unknownNotice: boolean;
}

export const START_NOTICES: Notices = {
  notices: [],
  readyDocuments: null,
  crmContextState: null,
  customerName: null,
  unknownNotice: false,
};

const NOTICE_KEYS = ['notices', 'readyDocuments', 'crmContextState', 'customerName', 'unknownNotice'];

/** Reads "core:notices"; never drops it: what cannot be read becomes "unknown_notice". */
export function readNotices(payload: unknown): Notices {
  if (!isRecord(payload)) return { ...START_NOTICES, unknownNotice: true };
  const crm = payload.crmContextState;
  const crmContextState = crm === 'loaded' || crm === 'none' || crm === 'not_loaded' ? crm : null;
  const customerName = typeof payload.customerName === 'string' ? payload.customerName : null;
  let unknown = payload.unknownNotice !== false || Object.keys(payload).some((k) => !NOTICE_KEYS.includes(k));
  if (!Array.isArray(payload.notices)) {
    return { ...START_NOTICES, crmContextState, customerName, unknownNotice: true };
  }
  let readyDocuments: number | null = null;
  const ready = payload.readyDocuments;
  if (typeof ready === 'number' && Number.isSafeInteger(ready) && ready >= 0) readyDocuments = ready;
  else if (ready !== null && ready !== undefined) unknown = true;
  const notices: SessionNotice[] = [];
  for (const n of payload.notices) {
    if (typeof n !== 'string' || !(SESSION_NOTICES as readonly string[]).includes(n)) {
      unknown = true;
      continue;
    }
    const notice = n as SessionNotice;
    if (notice === 'session_taken') continue;
    if (notice === 'indexing_in_progress' && readyDocuments === null) {
      unknown = true;
      continue;
    }
    if (!notices.includes(notice)) notices.push(notice);
  }
  if (!notices.includes('indexing_in_progress')) readyDocuments = null;
  return { notices, readyDocuments, crmContextState, customerName, unknownNotice: unknown };
}

export const BANNER_ORDER = [
  'call_end',
  'closing_no_speech',
  'offline',
  'unknown_notice',
  'transcription_unavailable',
  'classification_unavailable',
  'suggestions_unavailable',
  'app_silent',
  'capture_broken',
  'microphone_silent',
  'device_changed',
  'other_language',
  'indexing_in_progress',
  'no_documents',
] as const;
export type BannerKind = (typeof BANNER_ORDER)[number];

export interface BannerInput {
  notices: Notices;
  callEnd: boolean;
  offline: boolean;
  target: (typeof TARGET_HEALTHS)[number];
  microphone: 'healthy' | 'silent';
  deviceChange: boolean;
  cards: number;
}

/** The one banner of the panel, or null. */
export function bannerKind(b: BannerInput): BannerKind | null {
  const present = new Set<string>();
  for (const n of b.notices.notices) {
    if (n === 'unsourced_suggestions_off') continue;
    if (n === 'indexing_in_progress' && b.notices.readyDocuments === null) continue;
    present.add(n);
  }
  if (b.notices.unknownNotice) present.add('unknown_notice');
  if (b.callEnd) present.add('call_end');
  if (b.offline) present.add('offline');
  if (b.target !== 'healthy' && b.cards > 0) present.add(b.target);
  if (b.microphone === 'silent') present.add('microphone_silent');
  if (b.deviceChange) present.add('device_changed');
  return BANNER_ORDER.find((k) => present.has(k)) ?? null;
}

/** Whether the panel stopped receiving: offline, or transcription or classification down. */
export function stopped(offline: boolean, notices: Notices): boolean {
  return offline || notices.notices.includes('transcription_unavailable') || notices.notices.includes('classification_unavailable');
}

/** The sorted union of each column's whole cards. */
export function wholeCards(perColumn: ReadonlyMap<string, ReadonlySet<string>>, columns: readonly string[]): string[] {
  const all: string[] = [];
  for (const c of columns) for (const id of perColumn.get(c) ?? []) all.push(id);
  return all.sort();
}
