// The home page's reading of the core's answers and its rules: the context's
// limits, the search bound, what `start_session` is sent, and which start
// block shows.

import { checkAText, checkEnum, checkList, checkRecord, checkText, checkWholeFrom0, codePoints, fail, nullable } from '../../shared/wire';
import { COLUMN_TEMPLATES, ONE_TIME_NOTICES, type ColumnTemplate } from '../../shared/values';
import { wellFormed } from '../help';

export const CONTEXT_WORDS = 150;
export const CONTEXT_CHARACTERS = 2000;
export const SEARCH_CHARACTERS = 200;

/** Words after control characters become blanks, split at white space. */
export function countWords(text: string): number {
  // eslint-disable-next-line no-control-regex
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ').split(/\s+/u).filter((w) => w.length > 0).length;
}

export function contextTooLong(text: string): boolean {
  return countWords(text) > CONTEXT_WORDS || codePoints(text) > CONTEXT_CHARACTERS;
}

/** The term sent to the search, or null when it is not sent (empty or over 200 characters). */
export function searchTerm(raw: string): string | null {
  const term = raw.trim();
  const n = codePoints(term);
  return n >= 1 && n <= SEARCH_CHARACTERS ? term : null;
}

export interface CrmRecord {
  crmSystem: 'hubspot' | 'pipedrive';
  externalId: string;
  name: string;
}

export type FolderChoice = { kind: 'general' } | { kind: 'folder'; folderId: string };

export interface StartInput {
  appId: string;
  crm: CrmRecord | null;
  template: ColumnTemplate;
  accountTemplate: ColumnTemplate;
  hasFolders: boolean;
  folder: FolderChoice | null;
  context: string;
}

/** The arguments of `start_session`: each optional key only when it says something. */
export function startArgs(input: StartInput): {
  appId: string;
  crmRecord?: { crmSystem: string; externalId: string };
  columnTemplate?: ColumnTemplate;
  folderChoice?: FolderChoice;
  meetingContext?: string;
} {
  const args: ReturnType<typeof startArgs> = { appId: input.appId };
  if (input.crm) args.crmRecord = { crmSystem: input.crm.crmSystem, externalId: input.crm.externalId };
  if (input.template !== input.accountTemplate) args.columnTemplate = input.template;
  if (input.hasFolders && input.folder) args.folderChoice = input.folder;
  if (countWords(input.context) >= 1) args.meetingContext = wellFormed(input.context);
  return args;
}

export type Readiness = { state: 'counted'; indexed: number; indexing: number } | { state: 'unavailable' };

export function checkReadiness(value: unknown, field = 'document_readiness'): Readiness {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['counted', 'unavailable'] as const, `${field}.state`);
  if (state === 'unavailable') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'indexed_documents', 'indexing_documents'], allRequired: true });
  return {
    state,
    indexed: checkWholeFrom0(r.indexed_documents, `${field}.indexed_documents`),
    indexing: checkWholeFrom0(r.indexing_documents, `${field}.indexing_documents`),
  };
}

export function checkCaptureExclusion(value: unknown, field = 'capture_exclusion'): 'held' | 'refused' | 'unverifiable' {
  const r = checkRecord(value, field, { keys: ['state'], allRequired: true });
  return checkEnum(r.state, ['held', 'refused', 'unverifiable'] as const, `${field}.state`);
}

export const INTERRUPTIONS = ['target_lost', 'suspended', 'session_taken', 'app_switch', 'microphone_failed', 'app_audio_failed'] as const;
export type Interruption = (typeof INTERRUPTIONS)[number];

export type Interrupted =
  | { state: 'none' }
  | {
      state: 'interrupted';
      interruption: Interruption | null;
      columnTemplate: ColumnTemplate | null;
      folderName: string | null;
      meetingContext: string | null;
    };

export function checkInterrupted(value: unknown, field = 'interrupted_session'): Interrupted {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['none', 'interrupted'] as const, `${field}.state`);
  if (state === 'none') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, {
    keys: ['state', 'interruption', 'column_template', 'folder_name', 'meeting_context'],
    allRequired: true,
  });
  return {
    state,
    interruption: nullable(r.interruption, `${field}.interruption`, (v, f) => checkEnum(v, INTERRUPTIONS, f)),
    columnTemplate: nullable(r.column_template, `${field}.column_template`, (v, f) => checkEnum(v, COLUMN_TEMPLATES, f)),
    folderName: nullable(r.folder_name, `${field}.folder_name`, checkText),
    meetingContext: nullable(r.meeting_context, `${field}.meeting_context`, checkAText),
  };
}

export const START_STATES = [
  'started',
  'unreachable',
  'refused',
  'app_not_running',
  'app_ambiguous',
  'microphone_blocked',
  'no_microphone',
  'microphone_in_use',
  'audio_service_stopped',
  'microphone_failed',
  'app_audio_failed',
  'failed',
  'capture_exclusion_refused',
  'gone',
] as const;
export const REFUSALS = ['contract_version_outside_window', 'no_indexed_document', 'folder_required'] as const;
export type Refusal = (typeof REFUSALS)[number];
export type StartAnswer =
  | { state: Exclude<(typeof START_STATES)[number], 'refused'> }
  | { state: 'refused'; reason: Refusal };

export function checkStartAnswer(value: unknown, field: string): StartAnswer {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, START_STATES, `${field}.state`);
  if (state === 'refused') {
    checkRecord(r, field, { keys: ['state', 'reason'], allRequired: true });
    return { state, reason: checkEnum(r.reason, REFUSALS, `${field}.reason`) };
  }
  checkRecord(r, field, { keys: ['state'] });
  return { state };
}

export type CrmSearch =
  | { state: 'unavailable' }
  | { state: 'answered'; result: 'records' | 'no_records' | 'no_matching_user' | 'crm_disconnected'; records: CrmRecord[] };

export function checkCrmSearch(value: unknown, field = 'search_crm_customer'): CrmSearch {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['unavailable', 'answered'] as const, `${field}.state`);
  if (state === 'unavailable') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'result', 'records'], allRequired: true });
  const result = checkEnum(r.result, ['records', 'no_records', 'no_matching_user', 'crm_disconnected'] as const, `${field}.result`);
  const records = checkList(r.records, `${field}.records`).map((x, i) => {
    const f = `${field}.records[${i}]`;
    const rec = checkRecord(x, f, { keys: ['crmSystem', 'externalId', 'name'], allRequired: true });
    return {
      crmSystem: checkEnum(rec.crmSystem, ['hubspot', 'pipedrive'] as const, `${f}.crmSystem`),
      externalId: checkAText(rec.externalId, `${f}.externalId`),
      name: checkAText(rec.name, `${f}.name`),
    };
  });
  if ((result === 'records') !== (records.length > 0)) fail(`${field}.records`, `only with records, got ${result}`);
  return { state, result, records };
}

export const HOME_NOTICES = [...ONE_TIME_NOTICES, 'small_screen'] as const;
export type HomeNotice = (typeof HOME_NOTICES)[number];

export function checkNotices(value: unknown, field = 'one_time_notices'): HomeNotice[] {
  const list = checkList(value, field).map((n, i) => checkEnum(n, HOME_NOTICES, `${field}[${i}]`));
  if (new Set(list).size !== list.length) fail(field, `has a field it never carries, got ${list.length} items`);
  return list;
}

export const CAPTURE_FAILURES = [
  'app_not_running',
  'app_ambiguous',
  'no_microphone',
  'microphone_in_use',
  'audio_service_stopped',
  'microphone_failed',
  'app_audio_failed',
  'failed',
] as const;
export type CaptureFailure = (typeof CAPTURE_FAILURES)[number];

export interface BlockInput {
  lastStart: StartAnswer | null;
  appsState: 'listed' | 'unavailable' | 'outside_window' | null;
  appsRunning: number;
  microphoneBlocked: boolean;
  exclusionRefused: boolean;
  captureFailure: CaptureFailure | null;
  appChosen: boolean;
  interrupted: boolean;
}

export type Block =
  | 'unreachable'
  | 'outside_window'
  | 'refused'
  | 'no_indexed_document'
  | 'no_app'
  | 'microphone_blocked'
  | 'capture_exclusion'
  | 'capture_failure'
  | 'waiting'
  | 'interrupted_no_app'
  | 'ready'
  | 'interrupted';

/** The start block: the first that applies, in the table's order. */
export function startBlock(b: BlockInput): Block {
  const last = b.lastStart;
  if (last?.state === 'unreachable') return 'unreachable';
  if (b.appsState === 'outside_window' || (last?.state === 'refused' && last.reason === 'contract_version_outside_window')) {
    return 'outside_window';
  }
  if (last?.state === 'refused' && last.reason === 'folder_required') return 'refused';
  if (last?.state === 'refused' && last.reason === 'no_indexed_document') return 'no_indexed_document';
  if (b.appsState === 'listed' && b.appsRunning === 0) return 'no_app';
  if (b.microphoneBlocked || last?.state === 'microphone_blocked') return 'microphone_blocked';
  if (b.exclusionRefused || last?.state === 'capture_exclusion_refused') return 'capture_exclusion';
  if (b.appChosen && b.captureFailure) return 'capture_failure';
  if (!b.appChosen) return b.interrupted ? 'interrupted_no_app' : 'waiting';
  return b.interrupted ? 'interrupted' : 'ready';
}
