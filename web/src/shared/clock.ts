// Clock texts: durations in whole seconds, never negative.

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** "05:09" below an hour, "1:05:09" from an hour on. */
export function clockText(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  if (hours > 0) return `${hours}:${two(minutes)}:${two(seconds)}`;
  return `${two(minutes)}:${two(seconds)}`;
}

/** The time left of a countdown: whole seconds rounded up, "1:59" for 118.2 s. */
export function countdownText(leftMs: number): string {
  const total = Number.isFinite(leftMs) && leftMs > 0 ? Math.ceil(leftMs / 1000) : 0;
  return `${Math.floor(total / 60)}:${two(total % 60)}`;
}

/** Milliseconds until the countdown's text next changes, or null once at zero. */
export function countdownTickIn(leftMs: number): number | null {
  if (!(leftMs > 0)) return null;
  const rest = leftMs % 1000;
  return rest === 0 ? 1000 : rest;
}

/** Milliseconds until an elapsed clock's text next changes. */
export function clockTickIn(elapsedMs: number): number {
  const into = elapsedMs > 0 ? elapsedMs % 1000 : 0;
  return 1000 - into;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

/**
 * A countdown to `deadline` that calls `onText` with the text of the time left
 * on every whole second and stops at zero. Returns the function that stops it.
 */
export function startCountdown(deadline: number, onText: (text: string, left: number) => void, clock: Clock = systemClock): () => void {
  let timer: unknown = null;
  let stopped = false;
  const step = () => {
    if (stopped) return;
    const left = Math.max(0, deadline - clock.now());
    onText(countdownText(left), left);
    const wait = countdownTickIn(left);
    if (wait !== null) timer = clock.setTimeout(step, wait);
  };
  step();
  return () => {
    stopped = true;
    if (timer !== null) clock.clearTimeout(timer);
  };
}
