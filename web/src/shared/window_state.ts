// The window's maximised and minimised state, and the minimise sequence that
// first paints a neutral screen, so that the snapshot the system keeps of a
// minimised window shows no content.

import { tick } from 'svelte';
import { frame, ListenerScope } from './bridge';
import { checkBoolean } from './wire';

const NEUTRAL = 'data-neutral-screen';

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

export class WindowState {
  private minimizing = false;
  private disposed = false;

  constructor(
    private readonly root: HTMLElement,
    private readonly onMaximized: (maximized: boolean) => void,
  ) {}

  get isMinimizing(): boolean {
    return this.minimizing;
  }

  async readMaximized(): Promise<void> {
    try {
      const maximized = checkBoolean(await frame.isMaximized(), 'frame:is_maximized');
      if (!this.disposed) this.onMaximized(maximized);
    } catch (e) {
      console.error('the window state was not read', e);
    }
  }

  async readMinimized(): Promise<void> {
    try {
      const minimized = checkBoolean(await frame.isMinimized(), 'frame:is_minimized');
      if (this.disposed) return;
      if (minimized) this.root.setAttribute(NEUTRAL, '');
      else if (!this.minimizing) this.root.removeAttribute(NEUTRAL);
    } catch (e) {
      console.error('the window state was not read', e);
    }
  }

  /** The minimise sequence; a second one while one runs does nothing. */
  async minimize(): Promise<void> {
    if (this.minimizing || this.disposed) return;
    this.minimizing = true;
    try {
      this.root.setAttribute(NEUTRAL, '');
      await tick();
      await nextFrame();
      await nextFrame();
      try {
        await frame.minimize();
      } catch (e) {
        this.root.removeAttribute(NEUTRAL);
        console.error('the window did not minimize', e);
      }
    } finally {
      this.minimizing = false;
    }
  }

  async close(): Promise<void> {
    try {
      await frame.close();
    } catch (e) {
      console.error('the window did not close', e);
    }
  }

  async toggleMaximize(): Promise<void> {
    try {
      await frame.toggleMaximize();
    } catch (e) {
      console.error('the window did not toggle maximize', e);
    }
  }

  async startDragging(): Promise<void> {
    try {
      await frame.startDragging();
    } catch {
      // A drag that does not start leaves the window where it is.
    }
  }

  /** Resize and "core:window-restored" re-read the state from now on. */
  async follow(scope: ListenerScope, view: Window): Promise<void> {
    const onResize = () => {
      void this.readMaximized();
      void this.readMinimized();
    };
    view.addEventListener('resize', onResize);
    scope.add(() => view.removeEventListener('resize', onResize));
    await scope.listen('core:window-restored', () => void this.readMinimized(), 'the window restored did not load');
  }

  dispose(): void {
    this.disposed = true;
    this.root.removeAttribute(NEUTRAL);
  }
}
