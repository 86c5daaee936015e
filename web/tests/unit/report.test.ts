import { describe, expect, test } from 'vitest';
import { rejectionReport, uncaughtReport, windowErrorMessage } from '../../src/shared/report';
import { WireError } from '../../src/shared/wire';

class CustomFailure extends Error {
  constructor() {
    super('carries "a secret"');
    this.name = 'CustomFailure';
  }
}

function named(name: string): Error {
  const e = new Error('the message never shows');
  e.name = name;
  return e;
}

describe('the console message', () => {
  test.each<[unknown[], string | null]>([
    [
      ['the summary was not read', new WireError('session_end.state', 'unknown value, got "done"')],
      'the summary was not read: WireError: session_end.state: unknown value, got a string of 4 characters',
    ],
    [['greet_core failed', new Error('greeting for window opening reached window session')], 'greet_core failed: Error'],
    [['the cards did not load', new TypeError('x'), new CustomFailure()], 'the cards did not load: TypeError, CustomFailure'],
    // A name that is not an identifier is left out; so is every non-error.
    [['a line', named('not an identifier'), 'more text', 42, { name: 'Error' }], 'a line'],
    [['a line'], 'a line'],
    [[new RangeError('x')], 'RangeError'],
    [[new WireError('a.b', 'unknown value, got "x"'), new SyntaxError('y')], 'WireError: a.b: unknown value, got a string of 1 character, SyntaxError'],
    [[42, 'not a lead'], null],
    [[], null],
    [[named('')], null],
  ])('%#: %s', (args, message) => {
    expect(windowErrorMessage(args)).toBe(message);
  });

  test('no quoted value of a WireError reaches the line', () => {
    const e = new WireError('organization_state.organizations[1].name', 'has a field it never carries, got "secret"');
    const message = windowErrorMessage(['the account state did not load', e])!;
    expect(message).not.toContain('secret');
    expect(message).toBe(
      'the account state did not load: WireError: organization_state.organizations[1].name: has a field it never carries, got a string of 6 characters',
    );
  });
});

describe('error reports', () => {
  const page = 'tesk://localhost/windows/opening/index.html';

  test.each<[unknown, unknown, unknown, object]>([
    [new TypeError('x'), 'tesk://localhost/assets/opening-abc.js', 12, { code: 'TypeError', file: 'assets/opening-abc.js', line: 12 }],
    [new TypeError('x'), 'tesk://localhost//assets/x.js', 3, { code: 'TypeError', file: 'assets/x.js', line: 3 }],
    // Another origin, no file, a path that is only slashes, a bad line: code only.
    [new TypeError('x'), 'https://elsewhere.example/a.js', 12, { code: 'TypeError' }],
    [new TypeError('x'), 'tesk://elsewhere/a.js', 12, { code: 'TypeError' }],
    [new TypeError('x'), 'http://localhost/a.js', 12, { code: 'TypeError' }],
    [new TypeError('x'), '', 12, { code: 'TypeError' }],
    [new TypeError('x'), 'tesk://localhost/', 12, { code: 'TypeError' }],
    [new TypeError('x'), 'tesk://localhost/a.js', 0, { code: 'TypeError' }],
    [new TypeError('x'), 'tesk://localhost/a.js', 1.5, { code: 'TypeError' }],
    [new TypeError('x'), 'not a url', 12, { code: 'TypeError' }],
    // Cross-origin scripts give no error object at all.
    [null, 'https://elsewhere.example/a.js', 0, { code: 'unknown' }],
    [named('not an identifier'), '', 0, { code: 'unknown' }],
    ['a thrown string', '', 0, { code: 'unknown' }],
  ])('%#', (error, file, line, report) => {
    expect(uncaughtReport(error, file, line, page)).toEqual(report);
  });

  test('rejections', () => {
    expect(rejectionReport(new SyntaxError('x'))).toEqual({ code: 'SyntaxError' });
    expect(rejectionReport(named('no such name!'))).toEqual({ code: 'unknown' });
    expect(rejectionReport('plain text')).toEqual({ code: 'non_error' });
    expect(rejectionReport(undefined)).toEqual({ code: 'non_error' });
  });
});
