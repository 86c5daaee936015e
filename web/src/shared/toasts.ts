// One toast at a time per page. A confirmation closes itself after 4000 ms
// unless another toast replaced it; a failure stays until it is closed and may
// offer a retry, which never runs twice at once.

export const CONFIRMATION_MS = 4000;

export type ToastKind = 'confirmation' | 'failure';

export interface Retry {
  /** Resolves when the retry worked; rejects when it failed again. */
  run: () => Promise<unknown>;
  /** The button's label; the shared "Tentar de novo" when absent. */
  label?: string;
}

export interface Toast {
  readonly id: number;
  readonly kind: ToastKind;
  readonly text: string;
  readonly retry: Retry | null;
  readonly retrying: boolean;
}

export interface ToastTimers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

const realTimers: ToastTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

export class Toasts {
  private shown: Toast | null = null;
  private lastId = 0;
  private timer: unknown = null;
  private readonly watchers = new Set<(toast: Toast | null) => void>();

  constructor(private readonly timers: ToastTimers = realTimers) {}

  get current(): Toast | null {
    return this.shown;
  }

  /** Calls `watch` now and on every change; returns the function that stops it. */
  subscribe(watch: (toast: Toast | null) => void): () => void {
    this.watchers.add(watch);
    watch(this.shown);
    return () => this.watchers.delete(watch);
  }

  confirm(text: string): number {
    const id = this.show('confirmation', text, null);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.close(id);
    }, CONFIRMATION_MS);
    return id;
  }

  fail(text: string, retry: Retry | null = null): number {
    return this.show('failure', text, retry);
  }

  /** Closes the toast `id` when it is still the one shown (any toast without an id). */
  close(id?: number): void {
    if (!this.shown || (id !== undefined && this.shown.id !== id)) return;
    this.stopTimer();
    this.set(null);
  }

  async retry(id: number): Promise<void> {
    const toast = this.shown;
    if (!toast || toast.id !== id || !toast.retry || toast.retrying) return;
    this.set({ ...toast, retrying: true });
    let worked = false;
    try {
      await toast.retry.run();
      worked = true;
    } catch {
      // The toast stays, ready for another try.
    }
    if (this.shown?.id !== id) return;
    if (worked) this.close(id);
    else this.set({ ...this.shown, retrying: false });
  }

  private show(kind: ToastKind, text: string, retry: Retry | null): number {
    this.stopTimer();
    const id = ++this.lastId;
    this.set({ id, kind, text, retry, retrying: false });
    return id;
  }

  private stopTimer(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private set(toast: Toast | null): void {
    this.shown = toast;
    for (const watch of [...this.watchers]) watch(toast);
  }
}
