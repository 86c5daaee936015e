import { describe, expect, test } from 'vitest';
import { QueryCache, type QueryState } from '../../src/shared/query_cache';

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('query cache', () => {
  test('keys carry the name, the e-mail or "" and the account counter', () => {
    const cache = new QueryCache();
    expect(cache.key('documents')).toEqual(['documents', '', 0]);
    cache.setEmail('ana@example.com');
    expect(cache.key('history')).toEqual(['history', 'ana@example.com', 0]);
    cache.setEmail(null);
    expect(cache.key('folders')).toEqual(['folders', '', 0]);
  });

  test('the account counter grows with every organization state other than "ready"', () => {
    const cache = new QueryCache();
    const seen: number[] = [];
    for (const state of ['loading', 'ready', 'ready', 'choosing', 'loading', 'ready', 'none']) {
      cache.noteOrganizationState(state);
      seen.push(cache.accountCounter);
    }
    expect(seen).toEqual([1, 1, 1, 2, 3, 3, 4]);
  });

  test('another account never sees a cached answer', async () => {
    const cache = new QueryCache();
    cache.setEmail('ana@example.com');
    cache.noteOrganizationState('ready');
    let reads = 0;
    const states: Array<QueryState<string>> = [];
    const stop = cache.watch('documents', async () => `answer ${++reads}`, (s) => states.push(s));
    await flush();
    expect(states.at(-1)).toMatchObject({ status: 'success', data: 'answer 1' });
    stop();

    // The organization leaves "ready": a new watcher starts from nothing.
    cache.noteOrganizationState('loading');
    cache.noteOrganizationState('ready');
    const later: Array<QueryState<string>> = [];
    cache.watch('documents', async () => `answer ${++reads}`, (s) => later.push(s));
    expect(later[0]).toMatchObject({ status: 'pending', data: undefined });
    await flush();
    expect(later.at(-1)).toMatchObject({ status: 'success', data: 'answer 2' });
  });

  test('data is stale at once: a new watcher sees the cached data and reads again', async () => {
    const cache = new QueryCache();
    let reads = 0;
    cache.watch('history', async () => ++reads, () => {});
    await flush();
    const states: Array<QueryState<number>> = [];
    cache.watch('history', async () => ++reads, (s) => states.push(s));
    expect(states[0]).toMatchObject({ status: 'success', data: 1 });
    await flush();
    expect(states.at(-1)).toMatchObject({ status: 'success', data: 2 });
  });

  test('a failed read is not retried; focus reads every watched query again', async () => {
    const cache = new QueryCache();
    let reads = 0;
    const states: Array<QueryState<number>> = [];
    cache.watch(
      'folders',
      async () => {
        reads++;
        if (reads === 1) throw new Error('unreachable');
        return reads;
      },
      (s) => states.push(s),
    );
    await flush();
    await flush();
    expect(reads).toBe(1);
    expect(states.at(-1)).toMatchObject({ status: 'error' });
    cache.refetchActive();
    await flush();
    expect(states.at(-1)).toMatchObject({ status: 'success', data: 2 });
  });

  test('only the latest read of a query counts', async () => {
    const cache = new QueryCache();
    const resolvers: Array<(v: string) => void> = [];
    const states: Array<QueryState<string>> = [];
    cache.watch('account-integrations', () => new Promise<string>((r) => resolvers.push(r)), (s) => states.push(s));
    cache.refetchActive();
    resolvers[1]('new');
    await flush();
    resolvers[0]('old');
    await flush();
    expect(states.at(-1)).toMatchObject({ status: 'success', data: 'new' });
  });
});
