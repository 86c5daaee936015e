// The summary of a session as the page reads it, and what it shows of it: the
// headline, the gap lines, the provenance of a card and each block's copy text.

import {
  checkAText,
  checkBoolean,
  checkEnum,
  checkInstant,
  checkList,
  checkRecord,
  checkText,
  checkWholeFrom0,
  fail,
  nullable,
} from '../shared/wire';
import { CLOSE_REASONS, GAP_KINDS, MISSING_HALVES } from '../shared/values';
import { cards as cardTexts, columns as columnTexts, summary as texts } from '../shared/texts';
import { checkCard, type Card } from './panel';

export type MissingHalf = (typeof MISSING_HALVES)[number];

export interface Gap {
  kind: (typeof GAP_KINDS)[number];
  from: number;
  to: number;
  turns: number;
}

export interface Question {
  question: string;
  card: (Card & { seen: boolean }) | null;
}

export interface Result {
  summary: string | null;
  nextSteps: string[] | null;
  unansweredQuestions: Question[] | null;
  mentionedCards: Card[] | null;
  gaps: Gap[];
  contactLost: boolean;
  repSideMissing: boolean;
  qualification: { budget: string | null; authority: string | null; timeline: string | null } | null;
  decisions: string[] | null;
}

export type Summary =
  | { state: 'ready'; result: Result }
  | { state: 'partial'; result: Result; missingHalf: MissingHalf; retryAllowed: boolean }
  | { state: 'unavailable'; retryAllowed: boolean }
  | { state: 'preparing'; result: Result | null; missingHalf: MissingHalf | null }
  | { state: 'unreachable' | 'refused' | 'failed' };

// A key of charged time, which some of these records carry, is passed by.
function withoutCharged(value: unknown): unknown {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return value;
  return Object.fromEntries(Object.entries(value).filter(([k]) => !/^charged/i.test(k)));
}

const texts_ = (v: unknown, f: string) => checkList(v, f).map((t, i) => checkText(t, `${f}[${i}]`));

function checkResult(value: unknown, field: string, missing: MissingHalf | null): Result {
  const r = checkRecord(withoutCharged(value), field, {
    keys: ['summary', 'nextSteps', 'unansweredQuestions', 'mentionedCards', 'gaps', 'contactLost', 'repSideMissing', 'qualification', 'decisions'],
  });
  for (const key of ['summary', 'nextSteps', 'unansweredQuestions', 'mentionedCards', 'gaps', 'contactLost', 'repSideMissing', 'qualification', 'decisions']) {
    if (!Object.hasOwn(r, key)) fail(`${field}.${key}`, 'missing');
  }
  const summaryMissing = missing === 'summary';
  const passMissing = missing === 'pass';
  const half = <T>(key: string, absent: boolean, read: (v: unknown, f: string) => T): T | null => {
    if (absent) {
      if (r[key] !== null) fail(`${field}.${key}`, `only with the summary, got ${missing}`);
      return null;
    }
    return read(r[key], `${field}.${key}`);
  };
  const qualification = half('qualification', summaryMissing, (v, f) =>
    nullable(v, f, (q, qf) => {
      const rec = checkRecord(q, qf, { keys: ['budget', 'authority', 'timeline'], allRequired: true });
      return {
        budget: nullable(rec.budget, `${qf}.budget`, checkText),
        authority: nullable(rec.authority, `${qf}.authority`, checkText),
        timeline: nullable(rec.timeline, `${qf}.timeline`, checkText),
      };
    }),
  );
  const decisions = half('decisions', summaryMissing, (v, f) => nullable(v, f, texts_));
  if (qualification && decisions) fail(`${field}.decisions`, 'has a field it never carries, got an array');
  return {
    summary: half('summary', summaryMissing, (v, f) => {
      if (typeof v !== 'string') fail(f, 'must be a string');
      return v;
    }),
    nextSteps: half('nextSteps', summaryMissing, texts_),
    unansweredQuestions: half('unansweredQuestions', passMissing, (v, f) =>
      checkList(v, f).map((q, i) => {
        const qf = `${f}[${i}]`;
        const rec = checkRecord(q, qf, { keys: ['question', 'card'], allRequired: true });
        const card = nullable(rec.card, `${qf}.card`, (c, cf) => {
          const cr = checkRecord(c, cf);
          const { seen, ...rest } = cr;
          return { ...checkCard(rest, cf), seen: checkBoolean(seen, `${cf}.seen`) };
        });
        return { question: checkAText(rec.question, `${qf}.question`), card };
      }),
    ),
    mentionedCards: half('mentionedCards', summaryMissing, (v, f) => checkList(v, f).map((c, i) => checkCard(c, `${f}[${i}]`))),
    gaps: checkList(r.gaps, `${field}.gaps`).map((g, i) => {
      const gf = `${field}.gaps[${i}]`;
      const rec = checkRecord(g, gf, { keys: ['kind', 'from', 'to', 'turns'], allRequired: true });
      return {
        kind: checkEnum(rec.kind, GAP_KINDS, `${gf}.kind`),
        from: checkInstant(rec.from, `${gf}.from`),
        to: checkInstant(rec.to, `${gf}.to`),
        turns: checkWholeFrom0(rec.turns, `${gf}.turns`),
      };
    }),
    contactLost: checkBoolean(r.contactLost, `${field}.contactLost`),
    repSideMissing: checkBoolean(r.repSideMissing, `${field}.repSideMissing`),
    qualification,
    decisions,
  };
}

export function checkSummary(value: unknown, field: string): Summary {
  const r = checkRecord(withoutCharged(value), field);
  const state = checkEnum(r.state, ['preparing', 'ready', 'unavailable', 'partial', 'unreachable', 'refused', 'failed'] as const, `${field}.state`);
  const reason = (keys: string[]) => {
    checkRecord(r, field, { keys });
    for (const k of keys) if (!Object.hasOwn(r, k)) fail(`${field}.${k}`, 'missing');
    return nullable(r.closeReason, `${field}.closeReason`, (v, f) => checkEnum(v, CLOSE_REASONS, f));
  };
  switch (state) {
    case 'ready':
      reason(['state', 'result', 'closeReason']);
      return { state, result: checkResult(r.result, `${field}.result`, null) };
    case 'partial': {
      reason(['state', 'result', 'missingHalf', 'retryAllowed', 'closeReason']);
      const missingHalf = checkEnum(r.missingHalf, MISSING_HALVES, `${field}.missingHalf`);
      return { state, missingHalf, retryAllowed: checkBoolean(r.retryAllowed, `${field}.retryAllowed`), result: checkResult(r.result, `${field}.result`, missingHalf) };
    }
    case 'unavailable':
      reason(['state', 'retryAllowed', 'closeReason']);
      return { state, retryAllowed: checkBoolean(r.retryAllowed, `${field}.retryAllowed`) };
    case 'preparing': {
      const closeReason = reason(['state', 'closeReason', 'result', 'missingHalf']);
      const missingHalf = nullable(r.missingHalf, `${field}.missingHalf`, (v, f) => checkEnum(v, MISSING_HALVES, f));
      if (closeReason === null || missingHalf === null) {
        if (r.result !== null) fail(`${field}.result`, 'only with a close reason and a missing half');
        if (closeReason === null && missingHalf !== null) fail(`${field}.missingHalf`, 'only with a close reason');
        return { state, result: null, missingHalf };
      }
      return { state, missingHalf, result: checkResult(r.result, `${field}.result`, missingHalf) };
    }
    default:
      checkRecord(r, field, { keys: ['state'] });
      return { state };
  }
}

const two = (n: number) => String(n).padStart(2, '0');
export const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

export function gapLines(result: Result): string[] {
  const lines = result.gaps.map((g) => {
    const from = hhmm(g.from);
    const to = hhmm(g.to);
    if (g.kind === 'tail') return from === to ? texts.gaps.tailSameMinute(from) : texts.gaps.tail(from, to);
    return from === to ? texts.gaps.untranscribedSameMinute(from, g.turns) : texts.gaps.untranscribed(from, to, g.turns);
  });
  if (result.repSideMissing) lines.push(texts.gaps.repSideMissing);
  if (result.contactLost) lines.push(texts.gaps.contactLost);
  return lines;
}

export function provenanceText(card: Card): string {
  if (card.suggestionState === 'unsourced') return cardTexts.unsourced;
  if (card.suggestionState === 'unavailable' || !card.provenance) return cardTexts.unavailable;
  return card.provenance.age ? texts.copy.labelWithAge(card.provenance.label, card.provenance.age) : card.provenance.label;
}

const joinGroups = (groups: string[][]) => groups.filter((g) => g.length > 0).map((g) => g.join('\n')).join('\n\n');

export function copySummary(result: Result): string {
  const summaryText = result.summary && result.summary.trim() ? [result.summary] : [];
  const mentioned = (result.mentionedCards ?? []).map((c) =>
    c.suggestion
      ? texts.copy.mentionedCard(columnTexts[c.column], c.suggestion, provenanceText(c))
      : texts.copy.mentionedCardNoSuggestion(columnTexts[c.column], provenanceText(c)),
  );
  return joinGroups([summaryText, gapLines(result), mentioned]);
}

export function copyQuestions(result: Result): string {
  const groups: string[][] = [result.summary === null ? gapLines(result) : []];
  for (const q of result.unansweredQuestions ?? []) {
    const lines = [texts.copy.question(q.question)];
    if (!q.card) lines.push(texts.blocks.noSuggestion);
    else if (q.card.suggestionState === 'unavailable' || !q.card.suggestion) lines.push(provenanceText(q.card));
    else lines.push(texts.copy.suggestion(q.card.suggestion), texts.copy.provenance(provenanceText(q.card)));
    if (q.card && !q.card.seen) lines.push(texts.blocks.notSeen);
    groups.push(lines);
  }
  return joinGroups(groups);
}

export const copyList = (items: string[]) => items.map((i) => texts.copy.item(i)).join('\n');

export function copyQualification(q: NonNullable<Result['qualification']>): string {
  return [
    texts.copy.labelled(texts.blocks.budget, q.budget ?? texts.blocks.notSaid),
    texts.copy.labelled(texts.blocks.authority, q.authority ?? texts.blocks.notSaid),
    texts.copy.labelled(texts.blocks.timeline, q.timeline ?? texts.blocks.notSaid),
  ].join('\n');
}

export const ACCESS_ENDED = ['access_removed', 'sign_in_revoked', 'deleted'] as const;
export type AccessEnded = (typeof ACCESS_ENDED)[number];

export interface Headline {
  title: string;
  text: string;
  icon: 'alert' | 'info' | 'wait' | 'done';
  error: boolean;
}

/** The headline of the view for an answer (null: no answer yet, "preparing"). */
export function headline(answer: Summary | null, historyStart: { date: string; time: string } | null): Headline {
  const h = texts.headline;
  const state = answer?.state ?? 'preparing';
  const history = historyStart !== null;
  switch (state) {
    case 'preparing':
      return history
        ? { title: h.history.title(historyStart.date, historyStart.time), text: h.history.preparing, icon: 'wait', error: false }
        : { ...h.preparing, icon: 'wait', error: false };
    case 'ready':
      return history
        ? { title: h.history.title(historyStart.date, historyStart.time), text: h.history.ready, icon: 'done', error: false }
        : { ...h.ready, icon: 'done', error: false };
    case 'partial': {
      const a = answer as Extract<Summary, { state: 'partial' }>;
      const base = a.missingHalf === 'pass' ? h.partial.passMissing : h.partial.summaryMissing;
      const title = history ? h.history.title(historyStart.date, historyStart.time) : h.ready.title;
      return { title, text: a.retryAllowed ? base : h.partial.withoutRetry(base), icon: 'alert', error: false };
    }
    case 'unavailable': {
      const a = answer as Extract<Summary, { state: 'unavailable' }>;
      return { title: h.unavailable.title, text: a.retryAllowed ? h.unavailable.withRetry : h.unavailable.withoutRetry, icon: 'alert', error: true };
    }
    case 'unreachable':
      return { ...h.unreachable, icon: 'wait', error: false };
    case 'refused':
      return { ...h.refused, icon: 'alert', error: true };
    default:
      return { ...h.failed, icon: 'info', error: false };
  }
}

export function accessEndedHeadline(reason: AccessEnded): Headline {
  const h = texts.headline[reason];
  return { ...h, icon: reason === 'deleted' ? 'info' : 'alert', error: reason !== 'deleted' };
}
