import { describe, expect, test } from 'vitest';
import { clockText, countdownText, countdownTickIn, startCountdown, type Clock } from '../../src/shared/clock';

describe('clock texts', () => {
  test.each([
    [0, '00:00'],
    [999, '00:00'],
    [1000, '00:01'],
    [59_999, '00:59'],
    [60_000, '01:00'],
    [309_000, '05:09'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [3_909_000, '1:05:09'],
    [36_000_000 + 61_000, '10:01:01'],
    [-5000, '00:00'],
    [Number.NaN, '00:00'],
  ])('%d ms reads %s', (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });

  test.each([
    [118_200, '1:59'],
    [118_000, '1:58'],
    [120_000, '2:00'],
    [1, '0:01'],
    [0, '0:00'],
    [-3, '0:00'],
  ])('a countdown with %d ms left reads %s', (ms, text) => {
    expect(countdownText(ms)).toBe(text);
  });

  test('a countdown ticks on whole seconds of the time left and stops at zero', () => {
    expect(countdownTickIn(118_200)).toBe(200);
    expect(countdownTickIn(118_000)).toBe(1000);
    expect(countdownTickIn(0)).toBeNull();

    let now = 10_000;
    const pending: Array<{ at: number; fn: () => void }> = [];
    const clock: Clock = {
      now: () => now,
      setTimeout: (fn, ms) => pending.push({ at: now + ms, fn }),
      clearTimeout: () => {},
    };
    const texts: string[] = [];
    startCountdown(now + 2500, (text) => texts.push(text), clock);
    while (pending.length > 0) {
      const next = pending.shift()!;
      now = next.at;
      next.fn();
    }
    expect(texts).toEqual(['0:03', '0:02', '0:01', '0:00']);
    expect(now).toBe(12_500);
  });
});
