// The page's only way to the core: named commands answered with one JSON value
// or refused with an error text, and named events pushed by the core.
//
// A command goes to `window.webkit.messageHandlers.tesk.postMessage({cmd, args})`,
// which answers with a promise. Events arrive through `window.__teskDispatch`,
// which this module defines before any listener starts.

import type { ArgsParam, CommandName } from './commands';

export type Args = Record<string, unknown>;
export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

interface MessageHost {
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tesk?: MessageHost } };
    __teskDispatch?: (name: string, payload: unknown) => void;
  }
}

function toError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason));
}

/** Calls a command; resolves with its answer, rejects with an Error carrying the error text. */
export async function invoke<C extends CommandName>(cmd: C, ...[args]: ArgsParam<C>): Promise<unknown> {
  const host = globalThis.window?.webkit?.messageHandlers?.tesk;
  if (!host) throw new Error('the command bridge is missing');
  try {
    return await host.postMessage({ cmd, args: (args ?? {}) as Args });
  } catch (reason) {
    throw toError(reason);
  }
}

/** Sends a command whose answer and failure nobody reads. */
export function send<C extends CommandName>(cmd: C, ...args: ArgsParam<C>): void {
  try {
    invoke(cmd, ...args).catch(() => {});
  } catch {
    // A bridge that throws at once is as good as one that refused later.
  }
}

interface Entry {
  handler: EventHandler;
}

const handlers = new Map<string, Set<Entry>>();
// One "frame:listen" per event name while at least one handler is there.
const registered = new Map<string, Promise<unknown>>();

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry.handler(payload);
    } catch (e) {
      console.error('an event handler failed', e);
    }
  }
}

if (globalThis.window) {
  globalThis.window.__teskDispatch = dispatch;
}

function drop(name: string, entry: Entry): void {
  const set = handlers.get(name);
  if (!set || !set.delete(entry)) return;
  if (set.size === 0) {
    handlers.delete(name);
    registered.delete(name);
    send('frame:unlisten', { event: name });
  }
}

/**
 * Starts listening to an event. The handler is in place before the framework
 * is asked, so an event that the framework queued for this page is not lost.
 * Resolves with the function that stops this handler.
 */
export async function listen(name: string, handler: EventHandler): Promise<Unlisten> {
  const entry: Entry = { handler };
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(entry);
  let asked = registered.get(name);
  if (!asked) {
    asked = invoke('frame:listen', { event: name });
    registered.set(name, asked);
  }
  try {
    await asked;
  } catch (e) {
    if (registered.get(name) === asked) registered.delete(name);
    const current = handlers.get(name);
    current?.delete(entry);
    if (current && current.size === 0) handlers.delete(name);
    throw e;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    drop(name, entry);
  };
}

/**
 * The listeners of one mounted piece of a page. `close` stops every listener
 * that started, and one that finishes starting after `close` is stopped at once.
 */
export class ListenerScope {
  private stops: Unlisten[] = [];
  private closed = false;

  get isClosed(): boolean {
    return this.closed;
  }

  /** Listens; a listener that cannot start logs `failText` and the page goes on without it. */
  async listen(name: string, handler: EventHandler, failText: string): Promise<boolean> {
    try {
      const stop = await listen(name, (payload) => {
        if (!this.closed) handler(payload);
      });
      if (this.closed) {
        stop();
        return false;
      }
      this.stops.push(stop);
      return true;
    } catch (e) {
      if (!this.closed) console.error(failText, e);
      return false;
    }
  }

  /** Keeps a stop function of something else that this scope ends. */
  add(stop: Unlisten): void {
    if (this.closed) stop();
    else this.stops.push(stop);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const stop of this.stops.splice(0)) stop();
  }
}

/** The framework's own window commands, always for the calling window. */
export const frame = {
  close: () => invoke('frame:close'),
  minimize: () => invoke('frame:minimize'),
  toggleMaximize: () => invoke('frame:toggle_maximize'),
  internalToggleMaximize: () => invoke('frame:internal_toggle_maximize'),
  isMaximized: () => invoke('frame:is_maximized'),
  isMinimized: () => invoke('frame:is_minimized'),
  startDragging: () => invoke('frame:start_dragging'),
  /** Granted to the "session" window only. */
  clipboardWriteText: (text: string) => invoke('frame:clipboard_write_text', { text }),
};
