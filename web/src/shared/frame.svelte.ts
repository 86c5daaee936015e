// What every page does around its own view: the handshake, the platform, the
// theme and transparency attributes, the window state and its listeners, and
// the toast host's state. A page creates one `PageFrame`, mounts it and
// unmounts it with its root component.

import { getContext, setContext } from 'svelte';
import { ListenerScope } from './bridge';
import { greetCore, type CoreOutcome } from './handshake';
import { guessPlatform, readPlatform, type PlatformLook } from './platform';
import { followReducedTransparency, followTheme } from './appearance';
import { Toasts } from './toasts';
import { WindowState } from './window_state';
import type { WindowLabel } from './values';

export class PageFrame {
  core: CoreOutcome = $state('pending');
  platform: PlatformLook = $state(guessPlatform(globalThis.navigator?.userAgent ?? ''));
  maximized = $state(false);
  /** True once `client_platform` answered or failed (the guess stays then). */
  platformKnown = $state(false);

  readonly toasts = new Toasts();
  readonly scope = new ListenerScope();
  readonly windowState: WindowState;

  constructor(readonly label: WindowLabel) {
    this.windowState = new WindowState(document.documentElement, (m) => (this.maximized = m));
  }

  /**
   * Mount, in this order: the handshake, the platform read, the page's own
   * listeners, reduced transparency and theme, the first window-state read,
   * then resize and "core:window-restored". Nothing waits for the handshake.
   */
  mount(pageListeners: (scope: ListenerScope) => Promise<unknown> = async () => {}): Promise<void> {
    const root = document.documentElement;
    void greetCore(this.label).then((outcome) => {
      if (!this.scope.isClosed) this.core = outcome;
    });
    void readPlatform().then((platform) => {
      if (this.scope.isClosed) return;
      if (platform) this.platform = platform;
      this.platformKnown = true;
    });
    const started = [
      pageListeners(this.scope),
      followReducedTransparency(this.scope, root),
      followTheme(this.scope, root),
      this.windowState.readMaximized(),
      this.windowState.follow(this.scope, window),
    ];
    return Promise.allSettled(started).then(() => {});
  }

  unmount(): void {
    this.scope.close();
    this.windowState.dispose();
  }

  minimize = () => this.windowState.minimize();
  close = () => this.windowState.close();
  toggleMaximize = () => this.windowState.toggleMaximize();
  startDragging = () => this.windowState.startDragging();
}

const FRAME = Symbol('page frame');

/** Makes the page's frame (toasts, platform, window state) reachable below the root. */
export function providePageFrame(frame: PageFrame): void {
  setContext(FRAME, frame);
}

export function pageFrame(): PageFrame {
  const frame = getContext<PageFrame | undefined>(FRAME);
  if (!frame) throw new Error('no page frame above this component');
  return frame;
}
