// The update's answers as the shell reads them.
import { checkBoolean, checkEnum, checkRecord, checkText } from '../shared/wire';

export interface UpdateState {
  version: string;
  ready: boolean;
}

export function checkUpdateState(value: unknown, field = 'update_state'): UpdateState {
  const r = checkRecord(value, field, { keys: ['version', 'ready'], allRequired: true });
  return { version: checkText(r.version, `${field}.version`), ready: checkBoolean(r.ready, `${field}.ready`) };
}

export function checkUpdateReady(value: unknown, field = 'core:update-ready'): boolean {
  return checkBoolean(checkRecord(value, field, { keys: ['ready'], allRequired: true }).ready, `${field}.ready`);
}

export const UPDATE_NOW = ['installing', 'session_open', 'unreachable', 'failed'] as const;
export type UpdateNow = (typeof UPDATE_NOW)[number];

export function checkUpdateNow(value: unknown, field: string): UpdateNow {
  return checkEnum(checkRecord(value, field, { keys: ['state'], allRequired: true }).state, UPDATE_NOW, `${field}.state`);
}

export const CHECK_OUTCOMES = ['up_to_date', 'ready', 'session_open', 'unreachable', 'failed'] as const;
export type CheckOutcome = (typeof CHECK_OUTCOMES)[number];

export function checkCheckForUpdate(value: unknown, field = 'check_for_update'): CheckOutcome {
  return checkEnum(checkRecord(value, field, { keys: ['state'], allRequired: true }).state, CHECK_OUTCOMES, `${field}.state`);
}
