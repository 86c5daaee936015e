// The opening page's cache of answers it reads again. Data is stale at once and
// kept for the whole run; nothing is retried or polled; every active query is
// read again when the window gains focus or becomes visible. Keys carry the
// signed-in e-mail and an account counter, so another person or account never
// sees a cached answer.

import { getContext, setContext } from 'svelte';

export type QueryName = 'documents' | 'folders' | 'history' | 'account-integrations' | 'organization';

export type QueryKey = readonly [name: QueryName, email: string, account: number];

export interface QueryState<T> {
  status: 'pending' | 'success' | 'error';
  data: T | undefined;
  error: unknown;
  fetching: boolean;
}

type Watcher<T> = (state: QueryState<T>) => void;

interface Entry<T> {
  key: QueryKey;
  state: QueryState<T>;
  fetcher: () => Promise<T>;
  watchers: Set<Watcher<T>>;
  run: number;
}

export class QueryCache {
  private email = '';
  private counter = 0;
  private readonly entries = new Map<string, Entry<unknown>>();

  get accountCounter(): number {
    return this.counter;
  }

  key(name: QueryName): QueryKey {
    return [name, this.email, this.counter];
  }

  /** The signed-in e-mail that keys every query ("" when none is known). */
  setEmail(email: string | null): void {
    this.email = email ?? '';
  }

  /** Every organization state other than "ready" starts a new account generation. */
  noteOrganizationState(state: string): void {
    if (state !== 'ready') {
      this.counter++;
      this.clear();
    }
  }

  clear(): void {
    this.entries.clear();
  }

  /**
   * Watches the query `name`: the current state at once, and a read because
   * the data is stale. Returns the function that stops watching.
   */
  watch<T>(name: QueryName, fetcher: () => Promise<T>, watcher: Watcher<T>): () => void {
    const entry = this.entry(name, fetcher);
    entry.fetcher = fetcher;
    entry.watchers.add(watcher);
    watcher(entry.state);
    void this.fetch(entry);
    return () => entry.watchers.delete(watcher);
  }

  /** Reads the query again now, when it is in the cache. */
  refetch(name: QueryName): Promise<void> {
    const entry = this.entries.get(JSON.stringify(this.key(name)));
    return entry ? this.fetch(entry) : Promise.resolve();
  }

  /** Reads every watched query again (window focus, visibility). */
  refetchActive(): void {
    for (const entry of this.entries.values()) {
      if (entry.watchers.size > 0 && entry.key[1] === this.email && entry.key[2] === this.counter) {
        void this.fetch(entry);
      }
    }
  }

  /** Reads the watched queries again on every focus and every return to visibility. */
  followWindow(view: Window): () => void {
    const onFocus = () => this.refetchActive();
    const onVisible = () => {
      if (view.document.visibilityState === 'visible') this.refetchActive();
    };
    view.addEventListener('focus', onFocus);
    view.document.addEventListener('visibilitychange', onVisible);
    return () => {
      view.removeEventListener('focus', onFocus);
      view.document.removeEventListener('visibilitychange', onVisible);
    };
  }

  private entry<T>(name: QueryName, fetcher: () => Promise<T>): Entry<T> {
    const key = this.key(name);
    const text = JSON.stringify(key);
    let entry = this.entries.get(text) as Entry<T> | undefined;
    if (!entry) {
      entry = {
        key,
        state: { status: 'pending', data: undefined, error: undefined, fetching: false },
        fetcher,
        watchers: new Set(),
        run: 0,
      };
      this.entries.set(text, entry as Entry<unknown>);
    }
    return entry;
  }

  private async fetch<T>(entry: Entry<T>): Promise<void> {
    const run = ++entry.run;
    this.update(entry, { ...entry.state, fetching: true });
    try {
      const data = await entry.fetcher();
      if (run === entry.run) this.update(entry, { status: 'success', data, error: undefined, fetching: false });
    } catch (error) {
      if (run === entry.run) this.update(entry, { ...entry.state, status: 'error', error, fetching: false });
    }
  }

  private update<T>(entry: Entry<T>, state: QueryState<T>): void {
    entry.state = state;
    for (const watcher of [...entry.watchers]) watcher(state);
  }
}

const CACHE = Symbol('query cache');

export function provideQueryCache(cache: QueryCache): void {
  setContext(CACHE, cache);
}

export function queryCache(): QueryCache {
  const cache = getContext<QueryCache | undefined>(CACHE);
  if (!cache) throw new Error('no query cache above this component');
  return cache;
}
