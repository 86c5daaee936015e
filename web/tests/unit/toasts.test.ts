import { describe, expect, test, vi, beforeEach, afterEach } from 'vitest';
import { CONFIRMATION_MS, Toasts, type Toast } from '../../src/shared/toasts';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('toasts', () => {
  test('a confirmation closes itself after 4000 ms', () => {
    const toasts = new Toasts();
    const seen: Array<Toast | null> = [];
    toasts.subscribe((t) => seen.push(t));
    const id = toasts.confirm('Transcrição salva.');
    expect(toasts.current).toMatchObject({ id, kind: 'confirmation', text: 'Transcrição salva.' });
    vi.advanceTimersByTime(CONFIRMATION_MS - 1);
    expect(toasts.current?.id).toBe(id);
    vi.advanceTimersByTime(1);
    expect(toasts.current).toBeNull();
    expect(seen.map((t) => t?.id ?? null)).toEqual([null, id, null]);
  });

  test('a confirmation replaced within 4000 ms by a failure does not close the failure', () => {
    const toasts = new Toasts();
    const first = toasts.confirm('A pasta x foi criada.');
    vi.advanceTimersByTime(3000);
    const second = toasts.fail('A pasta não foi criada. Confira a conexão e tente de novo.');
    expect(second).toBe(first + 1);
    vi.advanceTimersByTime(10_000);
    expect(toasts.current).toMatchObject({ id: second, kind: 'failure' });
    toasts.close(first);
    expect(toasts.current?.id).toBe(second);
    toasts.close(second);
    expect(toasts.current).toBeNull();
  });

  test('a confirmation that replaced another keeps its own full 4000 ms', () => {
    const toasts = new Toasts();
    toasts.confirm('one');
    vi.advanceTimersByTime(3000);
    const second = toasts.confirm('two');
    vi.advanceTimersByTime(3999);
    expect(toasts.current?.id).toBe(second);
    vi.advanceTimersByTime(1);
    expect(toasts.current).toBeNull();
  });

  test('retries do not overlap; success closes, failure leaves the toast ready again', async () => {
    vi.useRealTimers();
    const toasts = new Toasts();
    const outcomes: Array<() => void> = [];
    const failures: Array<(e: Error) => void> = [];
    const run = vi.fn(
      () =>
        new Promise<void>((resolve, reject) => {
          outcomes.push(resolve);
          failures.push(reject);
        }),
    );
    const id = toasts.fail('Não deu para copiar. Tente de novo.', { run });
    const first = toasts.retry(id);
    expect(toasts.current?.retrying).toBe(true);
    await toasts.retry(id);
    expect(run).toHaveBeenCalledTimes(1);
    failures[0](new Error('again'));
    await first;
    expect(toasts.current).toMatchObject({ id, retrying: false });

    const second = toasts.retry(id);
    outcomes[1]();
    await second;
    expect(run).toHaveBeenCalledTimes(2);
    expect(toasts.current).toBeNull();
  });

  test('a retry that succeeds after another toast replaced its own closes nothing', async () => {
    vi.useRealTimers();
    const toasts = new Toasts();
    let finish!: () => void;
    const id = toasts.fail('x', { run: () => new Promise<void>((r) => (finish = r)) });
    const retry = toasts.retry(id);
    const other = toasts.fail('y');
    finish();
    await retry;
    expect(toasts.current?.id).toBe(other);
  });
});
