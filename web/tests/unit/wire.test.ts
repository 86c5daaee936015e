import { describe as group, expect, test } from 'vitest';
import {
  WireError,
  checkAText,
  checkAtLeast,
  checkBoolean,
  checkCardId,
  checkDbfs,
  checkEnum,
  checkIndex,
  checkInstant,
  checkRecord,
  checkSessionId,
  checkText,
  checkWholeFrom0,
  describe,
} from '../../src/shared/wire';
import * as values from '../../src/shared/values';

function problem(run: () => unknown): { field: string; message: string } {
  try {
    run();
  } catch (e) {
    expect(e).toBeInstanceOf(WireError);
    const w = e as WireError;
    expect(w.name).toBe('WireError');
    return { field: w.field, message: w.message };
  }
  throw new Error('the check passed');
}

group('value descriptions', () => {
  test.each([
    [undefined, 'nothing'],
    [null, 'null'],
    [[], 'an array of 0 items'],
    [[1], 'an array of 1 item'],
    [[1, 2, 3], 'an array of 3 items'],
    ['done', '"done"'],
    ['QUESTION', '"QUESTION"'],
    ['a'.repeat(64), `"${'a'.repeat(64)}"`],
    ['a'.repeat(65), 'a string of 65 characters'],
    ['_x', 'a string of 2 characters'],
    ['9lives', 'a string of 6 characters'],
    ['with space', 'a string of 10 characters'],
    ['x', '"x"'],
    ['é', 'a string of 1 character'],
    ['', 'a string of 0 characters'],
    // Code points, not UTF-16 units.
    ['😀😀', 'a string of 2 characters'],
    ['alice@example.com', 'a string of 17 characters'],
    [{}, 'an object'],
    [{ a: 1 }, 'an object'],
    [3, 'a number'],
    [0.5, 'a number'],
    [true, 'a boolean'],
  ])('%j is %s', (value, text) => {
    expect(describe(value)).toBe(text);
  });
});

group('enumerations', () => {
  test.each([
    [undefined, 'theme: missing'],
    [null, 'theme: null'],
    [3, 'theme: must be a string, got a number'],
    [['dark'], 'theme: must be a string, got an array of 1 item'],
    ['sepia', 'theme: unknown value, got "sepia"'],
    ['Dark', 'theme: unknown value, got "Dark"'],
    ['dark mode!', 'theme: unknown value, got a string of 10 characters'],
  ])('%j is refused: %s', (value, message) => {
    expect(problem(() => checkEnum(value, values.THEMES, 'theme'))).toEqual({ field: 'theme', message });
  });

  test('every value of a set passes and comes back as it was', () => {
    for (const set of [
      values.PLATFORMS,
      values.CLOSE_REASONS,
      values.CARD_COLUMNS,
      values.SESSION_NOTICES,
      values.THEMES,
      values.CRM_CONTEXT_STATES,
      values.NOT_INDEXED_REASONS,
    ]) {
      for (const v of set) expect(checkEnum(v, set, 'f')).toBe(v);
    }
  });

  test('the sets hold exactly their values', () => {
    expect(values.PLATFORMS).toEqual(['windows', 'macos', 'linux']);
    expect(values.CLOSE_REASONS).toHaveLength(9);
    expect(values.CARD_COLUMNS).toHaveLength(7);
    expect(values.SESSION_NOTICES).toHaveLength(9);
    expect(values.TEMPLATE_COLUMNS.sales).toEqual(['QUESTION', 'PAIN', 'OBJECTION', 'COMPETITOR']);
    expect(values.TEMPLATE_COLUMNS.generic).toEqual(['QUESTION', 'CONCERN', 'IDEA', 'NEXT_STEP']);
    for (const cols of Object.values(values.TEMPLATE_COLUMNS)) {
      for (const c of cols) expect(values.CARD_COLUMNS).toContain(c);
    }
  });
});

group('records', () => {
  const shape = { keys: ['state', 'graceMs'], allRequired: true };

  test.each([
    [null, 'call_end', 'call_end: must be an object, got null'],
    [[], 'call_end', 'call_end: must be an object, got an array of 0 items'],
    ['asked', 'call_end', 'call_end: must be an object, got "asked"'],
    [{ state: 'asked', graceMs: 1, extra: 1 }, 'call_end', 'call_end: has a field it never carries, got "extra"'],
    [{ state: 'asked', graceMs: 1, 'bad key': 1 }, 'call_end', 'call_end: has a field it never carries, got a string of 7 characters'],
    [{ state: 'asked' }, 'call_end.graceMs', 'call_end.graceMs: missing'],
  ])('%j is refused', (value, field, message) => {
    expect(problem(() => checkRecord(value, 'call_end', shape))).toEqual({ field, message });
  });

  test('a record of its shape passes', () => {
    expect(checkRecord({ state: 'asked', graceMs: 5 }, 'call_end', shape)).toEqual({ state: 'asked', graceMs: 5 });
  });
});

group('other checks', () => {
  test.each<[() => unknown, string]>([
    [() => checkBoolean('true', 'f'), 'f: must be a boolean, got "true"'],
    [() => checkText('', 'f'), 'f: must be text, got a string of 0 characters'],
    [() => checkText(null, 'f'), 'f: must be text, got null'],
    [() => checkAText('   ', 'f'), 'f: must be a text, got a string of 3 characters'],
    [() => checkWholeFrom0(-1, 'f'), 'f: must be a whole number from 0, got a number'],
    [() => checkWholeFrom0(1.5, 'f'), 'f: must be a whole number from 0, got a number'],
    [() => checkWholeFrom0(2 ** 53, 'f'), 'f: must be a whole number from 0, got a number'],
    [() => checkWholeFrom0('3', 'f'), 'f: must be a whole number from 0, got a string of 1 character'],
    [() => checkDbfs(-91, 'f'), 'f: must be a whole number from -90 to 0, got a number'],
    [() => checkDbfs(0.5, 'f'), 'f: must be a whole number from -90 to 0, got a number'],
    [() => checkIndex(2, ['a', 'b'], 'f'), 'f: must be an index of the list, got a number'],
    [() => checkAtLeast(['a'], 2, 'f'), 'f: must have at least 2, got an array of 1 item'],
    [() => checkInstant('not a date', 'f'), 'f: must be an instant'],
    [() => checkCardId('short', 'f'), 'f: must be 22 base64url characters, got "short"'],
    [() => checkCardId('AAAAAAAAAAAAAAAAAAAAA+', 'f'), 'f: must be 22 base64url characters, got a string of 22 characters'],
    [() => checkSessionId('AAAAAAAAAAAAAAAAAAAAA', 'f'), 'f: must be a session id'],
  ])('%#: %s', (run, message) => {
    expect(problem(run).message).toBe(message);
  });

  test('good values pass', () => {
    expect(checkDbfs(-90, 'f')).toBe(-90);
    expect(checkDbfs(0, 'f')).toBe(0);
    expect(checkWholeFrom0(0, 'f')).toBe(0);
    expect(checkIndex(1, ['a', 'b'], 'f')).toBe(1);
    expect(checkCardId('Ab_-0123456789abcdefgh', 'f')).toBe('Ab_-0123456789abcdefgh');
    expect(checkInstant('2026-01-02T14:05:10Z', 'f')).toBe(Date.UTC(2026, 0, 2, 14, 5, 10));
    expect(checkAText(' x ', 'f')).toBe(' x ');
  });
});
