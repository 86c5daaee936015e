// Shape checks of the answers and payloads the opening page reads: the sign-in,
// the stored sign-in, the organization, and the audio test's readings.

import {
  checkAtLeast,
  checkBoolean,
  checkDbfs,
  checkEnum,
  checkIndex,
  checkList,
  checkRecord,
  checkText,
  fail,
  nullable,
} from '../shared/wire';
import { CAPTURE_SCOPES, COLUMN_TEMPLATES, type ColumnTemplate } from '../shared/values';

export const SIGN_IN_STATES = ['checking', 'waiting_for_browser', 'signed_in', 'signed_out', 'unreachable'] as const;
export type SignInState =
  | { state: 'checking' | 'signed_in' | 'unreachable' }
  | { state: 'waiting_for_browser'; reason: 'sign_in_revoked' | null }
  | { state: 'signed_out'; reason: 'sign_in_failed' | 'browser_unavailable' | 'sign_in_revoked' };

export function checkSignInState(value: unknown, field: string): SignInState {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, SIGN_IN_STATES, `${field}.state`);
  if (state === 'waiting_for_browser') {
    checkRecord(r, field, { keys: ['state', 'reason'] });
    return { state, reason: nullable(r.reason, `${field}.reason`, (v, f) => checkEnum(v, ['sign_in_revoked'] as const, f)) };
  }
  if (state === 'signed_out') {
    checkRecord(r, field, { keys: ['state', 'reason'] });
    const reason = checkEnum(r.reason, ['sign_in_failed', 'browser_unavailable', 'sign_in_revoked'] as const, `${field}.reason`);
    return { state, reason };
  }
  checkRecord(r, field, { keys: ['state'] });
  return { state };
}

export interface StoredSignIn {
  stored: boolean;
  email: string | null;
}

export function checkStoredSignIn(value: unknown, field: string): StoredSignIn {
  const r = checkRecord(value, field, { keys: ['stored', 'email'], allRequired: true });
  return { stored: checkBoolean(r.stored, `${field}.stored`), email: nullable(r.email, `${field}.email`, checkText) };
}

export interface Organization {
  name: string;
  admin: boolean;
  unsourced_suggestions: boolean;
  column_template: ColumnTemplate;
}

export const ORGANIZATION_STATES = ['idle', 'loading', 'none', 'ready', 'choosing', 'unreachable', 'failed'] as const;
export type OrganizationState =
  | { state: 'idle' | 'loading' | 'none' | 'unreachable' | 'failed' }
  | { state: 'ready'; organizations: Organization[]; chosen: number }
  | { state: 'choosing'; organizations: Organization[]; failure: 'unreachable' | 'failed' | null };

function checkOrganization(value: unknown, field: string): Organization {
  const r = checkRecord(value, field, {
    keys: ['name', 'admin', 'unsourced_suggestions', 'column_template'],
    allRequired: true,
  });
  return {
    name: checkText(r.name, `${field}.name`),
    admin: checkBoolean(r.admin, `${field}.admin`),
    unsourced_suggestions: checkBoolean(r.unsourced_suggestions, `${field}.unsourced_suggestions`),
    column_template: checkEnum(r.column_template, COLUMN_TEMPLATES, `${field}.column_template`),
  };
}

function checkOrganizations(value: unknown, field: string, least: number): Organization[] {
  const list = checkAtLeast(checkList(value, field), least, field);
  return list.map((o, i) => checkOrganization(o, `${field}[${i}]`));
}

export function checkOrganizationState(value: unknown, field: string): OrganizationState {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ORGANIZATION_STATES, `${field}.state`);
  if (state === 'ready') {
    checkRecord(r, field, { keys: ['state', 'organizations', 'chosen'], allRequired: true });
    const organizations = checkOrganizations(r.organizations, `${field}.organizations`, 1);
    return { state, organizations, chosen: checkIndex(r.chosen, organizations, `${field}.chosen`) };
  }
  if (state === 'choosing') {
    checkRecord(r, field, { keys: ['state', 'organizations', 'failure'], allRequired: true });
    const organizations = checkOrganizations(r.organizations, `${field}.organizations`, 2);
    const failure = nullable(r.failure, `${field}.failure`, (v, f) => checkEnum(v, ['unreachable', 'failed'] as const, f));
    return { state, organizations, failure };
  }
  checkRecord(r, field, { keys: ['state'] });
  return { state };
}

export function checkAudioTestStep(value: unknown, field: string): 'pending' | 'done' {
  return checkEnum(value, ['pending', 'done'] as const, field);
}

export interface RunningApp {
  app_id: string;
  name: string;
  browser_target: boolean;
  capture_scope: (typeof CAPTURE_SCOPES)[number];
  degraded_isolation: boolean;
}

export type DetectedApps =
  | { state: 'unavailable' | 'outside_window' }
  | { state: 'listed'; running: RunningApp[]; recognized: string[]; chosen: string | null };

export function checkDetectedApps(value: unknown, field: string): DetectedApps {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['listed', 'unavailable', 'outside_window'] as const, `${field}.state`);
  if (state !== 'listed') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'running', 'recognized', 'chosen'], allRequired: true });
  const running = checkList(r.running, `${field}.running`).map((a, i) => {
    const f = `${field}.running[${i}]`;
    const app = checkRecord(a, f, {
      keys: ['app_id', 'name', 'browser_target', 'capture_scope', 'degraded_isolation'],
      allRequired: true,
    });
    return {
      app_id: checkText(app.app_id, `${f}.app_id`),
      name: checkText(app.name, `${f}.name`),
      browser_target: checkBoolean(app.browser_target, `${f}.browser_target`),
      capture_scope: checkEnum(app.capture_scope, CAPTURE_SCOPES, `${f}.capture_scope`),
      degraded_isolation: checkBoolean(app.degraded_isolation, `${f}.degraded_isolation`),
    };
  });
  const recognized = checkList(r.recognized, `${field}.recognized`).map((n, i) => checkText(n, `${field}.recognized[${i}]`));
  const chosen = nullable(r.chosen, `${field}.chosen`, (v, f) => {
    const id = checkText(v, f);
    if (!running.some((a) => a.app_id === id)) fail(f, 'must be the app_id of a running app');
    return id;
  });
  return { state, running, recognized, chosen };
}

export const HEADSET_SIGNALS = ['confirmed', 'absent', 'uncertain'] as const;
export type HeadsetSignal = (typeof HEADSET_SIGNALS)[number];

export const AUDIO_TEST_STARTS = [
  'started',
  'microphone_blocked',
  'no_microphone',
  'microphone_in_use',
  'audio_service_stopped',
  'microphone_failed',
  'app_audio_failed',
  'app_not_running',
  'app_ambiguous',
  'failed',
] as const;
export type AudioTestStart = (typeof AUDIO_TEST_STARTS)[number];

export interface Level {
  level_dbfs: number;
  heard: boolean;
}
export type AudioTestEvent =
  | { state: 'running'; rep: Level; counterpart: Level | null }
  | { state: 'ended'; reason: 'target_lost' | 'microphone_failed' | 'app_audio_failed' };

function checkLevel(value: unknown, field: string): Level {
  const r = checkRecord(value, field, { keys: ['level_dbfs', 'heard'], allRequired: true });
  return { level_dbfs: checkDbfs(r.level_dbfs, `${field}.level_dbfs`), heard: checkBoolean(r.heard, `${field}.heard`) };
}

export function checkAudioTestEvent(value: unknown, field: string): AudioTestEvent {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['running', 'ended'] as const, `${field}.state`);
  if (state === 'running') {
    checkRecord(r, field, { keys: ['state', 'rep', 'counterpart'] });
    return {
      state,
      rep: checkLevel(r.rep, `${field}.rep`),
      counterpart: nullable(r.counterpart, `${field}.counterpart`, checkLevel),
    };
  }
  checkRecord(r, field, { keys: ['state', 'reason'], allRequired: true });
  return { state, reason: checkEnum(r.reason, ['target_lost', 'microphone_failed', 'app_audio_failed'] as const, `${field}.reason`) };
}

export function checkSignOutOutcome(value: unknown, field: string): 'signed_out' | 'confirmation_required' | 'failed' {
  const r = checkRecord(value, field, { keys: ['outcome'], allRequired: true });
  return checkEnum(r.outcome, ['signed_out', 'confirmation_required', 'failed'] as const, `${field}.outcome`);
}

export function checkOpening(value: unknown, field: string): 'opened' | 'not_opened' {
  return checkEnum(value, ['opened', 'not_opened'] as const, field);
}
