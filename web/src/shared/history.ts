// A history line, as both windows read it ("core:history", `history_list`),
// and the answer of the history list.

import {
  checkBoolean,
  checkEnum,
  checkInstant,
  checkList,
  checkRecord,
  checkSessionId,
  checkWholeFrom0,
  fail,
  nullable,
} from './wire';
import { MISSING_HALVES, SUMMARY_STATES } from './values';

export interface HistoryLine {
  sessionId: string;
  startedAt: number;
  sessionTimeMs: number;
  customerName: string | null;
  summaryState: (typeof SUMMARY_STATES)[number];
  retryAllowed: boolean;
  missingHalf: (typeof MISSING_HALVES)[number] | null;
  transcriptDownloadable: boolean;
  /** The line as it came, for `open_history`. */
  raw: Record<string, unknown>;
}

const KEYS = [
  'sessionId',
  'startedAt',
  'sessionTimeMs',
  'customerName',
  'summaryState',
  'retryAllowed',
  'missingHalf',
  'transcriptDownloadable',
] as const;

export function checkHistoryLine(value: unknown, field: string): HistoryLine {
  const r = checkRecord(value, field, { keys: KEYS, allRequired: true });
  const summaryState = checkEnum(r.summaryState, SUMMARY_STATES, `${field}.summaryState`);
  const retryAllowed = checkBoolean(r.retryAllowed, `${field}.retryAllowed`);
  if (retryAllowed && summaryState !== 'unavailable' && summaryState !== 'partial') {
    fail(`${field}.retryAllowed`, `only with unavailable or partial, got ${summaryState}`);
  }
  const missingHalf = nullable(r.missingHalf, `${field}.missingHalf`, (v, f) => checkEnum(v, MISSING_HALVES, f));
  if (summaryState === 'partial' && missingHalf === null) fail(`${field}.missingHalf`, 'missing');
  if (missingHalf !== null && summaryState !== 'partial' && summaryState !== 'preparing') {
    fail(`${field}.missingHalf`, `only with partial, got ${summaryState}`);
  }
  return {
    sessionId: checkSessionId(r.sessionId, `${field}.sessionId`),
    startedAt: checkInstant(r.startedAt, `${field}.startedAt`),
    sessionTimeMs: checkWholeFrom0(r.sessionTimeMs, `${field}.sessionTimeMs`),
    customerName: nullable(r.customerName, `${field}.customerName`, (v, f) => {
      if (typeof v !== 'string') fail(f, 'must be a string');
      return v;
    }),
    summaryState,
    retryAllowed,
    missingHalf,
    transcriptDownloadable: checkBoolean(r.transcriptDownloadable, `${field}.transcriptDownloadable`),
    raw: r,
  };
}

export type HistoryList = { state: 'listed'; sessions: HistoryLine[] } | { state: 'unreachable' | 'refused' | 'failed' };

export function checkHistoryList(value: unknown, field = 'history_list'): HistoryList {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['listed', 'unreachable', 'refused', 'failed'] as const, `${field}.state`);
  if (state !== 'listed') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'sessions'], allRequired: true });
  return { state, sessions: checkList(r.sessions, `${field}.sessions`).map((l, i) => checkHistoryLine(l, `${field}.sessions[${i}]`)) };
}

const two = (n: number) => String(n).padStart(2, '0');

/** "dd/mm/yyyy" and "hh:mm" of an instant in the user's time zone. */
export function dateTimeOf(ms: number): { date: string; time: string } {
  const d = new Date(ms);
  return { date: `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`, time: `${two(d.getHours())}:${two(d.getMinutes())}` };
}

/** Reads the history; a bad answer is "failed" and a bridge failure too. */
export async function readHistory(invokeList: () => Promise<unknown>): Promise<HistoryList> {
  let answer: unknown;
  try {
    answer = await invokeList();
  } catch (e) {
    console.error('the core did not answer the history', e);
    return { state: 'failed' };
  }
  try {
    return checkHistoryList(answer);
  } catch (e) {
    console.error('the history was not read', e);
    return { state: 'failed' };
  }
}
