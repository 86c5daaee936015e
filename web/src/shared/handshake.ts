// The start-up handshake: the page asks `greet_core` and waits for both the
// answer and the "core:greeting" event, each addressed to this window.

import { invoke, listen, type Unlisten } from './bridge';
import { checkRecord, checkText } from './wire';
import type { WindowLabel } from './values';

export const GREETING_TIMEOUT_MS = 5000;

export type CoreOutcome = 'pending' | 'ready' | 'failed';

function greetingWindow(value: unknown, field: string): string {
  const greeting = checkRecord(value, field);
  return checkText(greeting.window, `${field}.window`);
}

export function checkAddressed(value: unknown, field: string, label: WindowLabel): void {
  const window = greetingWindow(value, field);
  if (window !== label) throw new Error(`greeting for window ${window} reached window ${label}`);
}

export interface HandshakeTimers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

const realTimers: HandshakeTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

/** Runs the handshake; never throws. A failure is logged as "greet_core failed". */
export async function greetCore(
  label: WindowLabel,
  timers: HandshakeTimers = realTimers,
  timeoutMs = GREETING_TIMEOUT_MS,
): Promise<'ready' | 'failed'> {
  let timer: unknown = null;
  let stop: Unlisten | null = null;
  let stopped = false;
  try {
    const timeout = new Promise<never>((_, reject) => {
      timer = timers.setTimeout(
        () => reject(new Error(`core:greeting did not arrive in ${timeoutMs} ms`)),
        timeoutMs,
      );
    });
    let arrived!: (payload: unknown) => void;
    const event = new Promise<unknown>((resolve) => (arrived = resolve));
    const pair = (async () => {
      const unlisten = await listen('core:greeting', (payload) => arrived(payload));
      if (stopped) unlisten();
      else stop = unlisten;
      const answer = await invoke('greet_core');
      return [answer, await event] as const;
    })();
    pair.catch(() => {});
    const [answer, payload] = await Promise.race([pair, timeout]);
    checkAddressed(answer, 'greet_core', label);
    checkAddressed(payload, 'core:greeting', label);
    return 'ready';
  } catch (e) {
    console.error('greet_core failed', e);
    return 'failed';
  } finally {
    stopped = true;
    if (timer !== null) timers.clearTimeout(timer);
    (stop as Unlisten | null)?.();
  }
}
