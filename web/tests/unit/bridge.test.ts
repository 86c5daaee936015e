import { beforeAll, describe, expect, test } from 'vitest';

type Call = { cmd: string; args: Record<string, unknown> };
const calls: Call[] = [];
const pending: Array<{ cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];

// A window with the message-handler bridge, before the module under test loads.
(globalThis as unknown as { window: unknown }).window = {
  webkit: {
    messageHandlers: {
      tesk: {
        postMessage(message: Call) {
          calls.push(message);
          return new Promise((resolve, reject) => pending.push({ cmd: message.cmd, resolve, reject }));
        },
      },
    },
  },
};

let bridge: typeof import('../../src/shared/bridge');
beforeAll(async () => {
  bridge = await import('../../src/shared/bridge');
});

const dispatch = (name: string, payload: unknown) =>
  (globalThis as unknown as { window: Window }).window.__teskDispatch!(name, payload);
const answerNext = (cmd: string, value: unknown = null) => {
  const i = pending.findIndex((p) => p.cmd === cmd);
  pending.splice(i, 1)[0].resolve(value);
};
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('the bridge client', () => {
  test('commands go out as {cmd, args}; a refusal becomes an Error with its text', async () => {
    const answer = bridge.invoke('choose_organization', { index: 1 });
    expect(calls.at(-1)).toEqual({ cmd: 'choose_organization', args: { index: 1 } });
    pending.pop()!.reject('Command choose_organization not allowed by ACL');
    await expect(answer).rejects.toThrow(new Error('Command choose_organization not allowed by ACL'));
  });

  test('an event that comes while the listen is still asked is delivered', async () => {
    const seen: unknown[] = [];
    const started = bridge.listen('core:card', (p) => seen.push(p));
    expect(calls.at(-1)).toEqual({ cmd: 'frame:listen', args: { event: 'core:card' } });
    dispatch('core:card', { n: 1 });
    answerNext('frame:listen');
    const stop = await started;
    dispatch('core:card', { n: 2 });
    dispatch('core:other', { n: 3 });
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);
    stop();
    dispatch('core:card', { n: 4 });
    expect(seen).toHaveLength(2);
    expect(calls.at(-1)).toEqual({ cmd: 'frame:unlisten', args: { event: 'core:card' } });
  });

  test('one framework listen per event; the unlisten waits for the last handler', async () => {
    const before = calls.length;
    const a = bridge.listen('core:notices', () => {});
    const b = bridge.listen('core:notices', () => {});
    expect(calls.slice(before).map((c) => c.cmd)).toEqual(['frame:listen']);
    answerNext('frame:listen');
    const [stopA, stopB] = await Promise.all([a, b]);
    stopA();
    stopA();
    expect(calls.slice(before).map((c) => c.cmd)).toEqual(['frame:listen']);
    stopB();
    expect(calls.slice(before).map((c) => c.cmd)).toEqual(['frame:listen', 'frame:unlisten']);
  });

  test('a listener that finishes starting after its scope closed is stopped at once', async () => {
    const scope = new bridge.ListenerScope();
    const seen: unknown[] = [];
    const started = scope.listen('core:history', (p) => seen.push(p), 'the history did not load');
    scope.close();
    dispatch('core:history', 1);
    answerNext('frame:listen');
    expect(await started).toBe(false);
    await flush();
    expect(calls.at(-1)).toEqual({ cmd: 'frame:unlisten', args: { event: 'core:history' } });
    expect(seen).toEqual([]);
  });

  test('a listener that cannot start logs its text and the page goes on', async () => {
    const scope = new bridge.ListenerScope();
    const logged: unknown[][] = [];
    const original = console.error;
    console.error = (...args: unknown[]) => logged.push(args);
    try {
      const started = scope.listen('core:session-time', () => {}, 'the session time did not load');
      pending.pop()!.reject(new Error('refused'));
      expect(await started).toBe(false);
    } finally {
      console.error = original;
    }
    expect(logged.map((l) => l[0])).toEqual(['the session time did not load']);
  });
});
