// Shape checks for everything that crosses the bridge. A failed check throws a
// `WireError` naming the dotted path of the value and a problem text that never
// carries the value itself: only its kind, its length or a short identifier.

const IDENTIFIER = /^[A-Za-z][A-Za-z0-9_]{0,63}$/;

export function isIdentifier(text: string): boolean {
  return IDENTIFIER.test(text);
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** Length of a string in code points, as a person would count characters. */
export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export function stringOfLength(n: number): string {
  return `a string of ${plural(n, 'character', 'characters')}`;
}

/** How a value is named in a problem text. */
export function describe(value: unknown): string {
  if (value === undefined) return 'nothing';
  if (value === null) return 'null';
  if (Array.isArray(value)) return `an array of ${plural(value.length, 'item', 'items')}`;
  if (typeof value === 'string') return isIdentifier(value) ? `"${value}"` : stringOfLength(codePoints(value));
  if (typeof value === 'object') return 'an object';
  return `a ${typeof value}`;
}

export class WireError extends Error {
  readonly field: string;
  constructor(field: string, problem: string) {
    super(`${field}: ${problem}`);
    this.name = 'WireError';
    this.field = field;
  }
}

export function fail(field: string, problem: string): never {
  throw new WireError(field, problem);
}

export function checkEnum<T extends string>(value: unknown, set: readonly T[], field: string): T {
  if (value === undefined) fail(field, 'missing');
  if (value === null) fail(field, 'null');
  if (typeof value !== 'string') fail(field, `must be a string, got ${describe(value)}`);
  if (!(set as readonly string[]).includes(value)) fail(field, `unknown value, got ${describe(value)}`);
  return value as T;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export interface RecordShape {
  /** The keys the record may carry. */
  keys: readonly string[];
  /** When true every key of `keys` must be present. */
  allRequired?: boolean;
}

/** Checks that `value` is a record of the given shape and returns it. */
export function checkRecord(value: unknown, field: string, shape?: RecordShape): Record<string, unknown> {
  if (!isRecord(value)) fail(field, `must be an object, got ${describe(value)}`);
  if (shape) {
    for (const key of Object.keys(value)) {
      if (!shape.keys.includes(key)) fail(field, `has a field it never carries, got ${describe(key)}`);
    }
    if (shape.allRequired) {
      for (const key of shape.keys) {
        if (!Object.hasOwn(value, key)) fail(`${field}.${key}`, 'missing');
      }
    }
  }
  return value;
}

export function checkBoolean(value: unknown, field: string): boolean {
  if (typeof value !== 'boolean') fail(field, `must be a boolean, got ${describe(value)}`);
  return value;
}

/** A non-empty string. */
export function checkText(value: unknown, field: string): string {
  if (typeof value !== 'string' || value.length === 0) fail(field, `must be text, got ${describe(value)}`);
  return value;
}

/** A string with at least one non-space character. */
export function checkAText(value: unknown, field: string): string {
  if (typeof value !== 'string' || value.trim().length === 0) fail(field, `must be a text, got ${describe(value)}`);
  return value;
}

export function checkWholeFrom0(value: unknown, field: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) {
    fail(field, `must be a whole number from 0, got ${describe(value)}`);
  }
  return value;
}

export function checkDbfs(value: unknown, field: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < -90 || value > 0) {
    fail(field, `must be a whole number from -90 to 0, got ${describe(value)}`);
  }
  return value;
}

export function checkList(value: unknown, field: string): unknown[] {
  if (!Array.isArray(value)) fail(field, `must be a list, got ${describe(value)}`);
  return value;
}

export function checkArray(value: unknown, field: string): unknown[] {
  if (!Array.isArray(value)) fail(field, `must be an array, got ${describe(value)}`);
  return value;
}

export function checkAtLeast(list: unknown[], n: number, field: string): unknown[] {
  if (list.length < n) fail(field, `must have at least ${n}, got ${describe(list)}`);
  return list;
}

export function checkIndex(value: unknown, list: readonly unknown[], field: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0 || value >= list.length) {
    fail(field, `must be an index of the list, got ${describe(value)}`);
  }
  return value;
}

/** A string that parses as a date; returns the instant in milliseconds. */
export function checkInstant(value: unknown, field: string): number {
  const ms = typeof value === 'string' ? Date.parse(value) : Number.NaN;
  if (Number.isNaN(ms)) fail(field, 'must be an instant');
  return ms;
}

const BASE64URL_22 = /^[A-Za-z0-9_-]{22}$/;

/** A card id: 22 base64url characters. */
export function checkCardId(value: unknown, field: string): string {
  if (typeof value !== 'string' || !BASE64URL_22.test(value)) {
    fail(field, `must be 22 base64url characters, got ${describe(value)}`);
  }
  return value;
}

export function checkSessionId(value: unknown, field: string): string {
  if (typeof value !== 'string' || !BASE64URL_22.test(value)) fail(field, 'must be a session id');
  return value;
}

/** Optional: absent or null gives null, anything else passes `check`. */
export function nullable<T>(value: unknown, field: string, check: (v: unknown, f: string) => T): T | null {
  return value === null || value === undefined ? null : check(value, field);
}
