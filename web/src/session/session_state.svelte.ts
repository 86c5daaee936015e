// The session page's state, driven by the core's events: the view, the cards,
// the notices, the call end, the healths, the device change, the clock and the
// end dialog.

import { invoke, ListenerScope } from '../shared/bridge';
import { clockText } from '../shared/clock';
import type { ColumnTemplate } from '../shared/values';
import { checkRecord, WireError } from '../shared/wire';
import { checkHistoryLine, type HistoryLine } from '../shared/history';
import {
  checkCallEnd,
  checkCaptureHealth,
  checkCard,
  checkConnection,
  checkDeviceChange,
  checkSessionTime,
  readNotices,
  START_NOTICES,
  type Card,
  type Notices,
} from './panel';
import { CLOSE_REASONS } from '../shared/values';

export type View = 'panel' | 'end' | 'history';
export const DEVICE_CHANGE_MS = 10_000;

function logBad(line: string, typeName: string, e: unknown) {
  if (e instanceof WireError) console.error(line, e);
  else console.error(`${line}: ${typeName}`);
}

/** "core:session-end": a bad payload still ends, with no reason. */
export function readSessionEnd(p: unknown): { closeReason: string | null; admin: boolean } {
  if (typeof p !== 'object' || p === null || Array.isArray(p) || !('close_reason' in p)) {
    console.error('the end of the session came out of shape');
    return { closeReason: null, admin: false };
  }
  const r = p as Record<string, unknown>;
  let admin = false;
  if (typeof r.admin === 'boolean') admin = r.admin;
  else console.error('the end of the session came with no admin, or one out of shape');
  let closeReason: string | null = null;
  if (r.close_reason !== null) {
    if (typeof r.close_reason === 'string' && (CLOSE_REASONS as readonly string[]).includes(r.close_reason)) closeReason = r.close_reason;
    else console.error('the end of the session came with a reason this build does not read');
  }
  return { closeReason, admin };
}

export class SessionState {
  view = $state<View>('panel');
  columnTemplate = $state<ColumnTemplate>('sales');
  cards = $state<Card[]>([]);
  notices = $state<Notices>(START_NOTICES);
  callEndDeadline = $state<number | null>(null);
  offline = $state(false);
  target = $state<'healthy' | 'capture_broken' | 'app_silent'>('healthy');
  microphone = $state<'healthy' | 'silent'>('healthy');
  deviceChange = $state<'confirmed' | 'absent' | 'uncertain' | null>(null);
  capturePaused = $state(false);
  clock = $state('00:00');
  endDialogOpen = $state(false);
  quitAfterEnd = $state(false);
  ending = $state(false);
  closeReason = $state<string | null>(null);
  admin = $state(false);
  historyLine = $state<HistoryLine | null>(null);
  endCounter = $state(0);
  historyCounter = $state(0);

  private clockStart: number | null = null;
  private clockBase = 0;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private deviceTimer: ReturnType<typeof setTimeout> | null = null;
  private acting = false;

  private reset(): void {
    this.cards = [];
    this.notices = START_NOTICES;
    this.callEndDeadline = null;
    this.offline = false;
    this.target = 'healthy';
    this.microphone = 'healthy';
    this.clearDeviceChange();
    this.historyLine = null;
    this.view = 'panel';
    this.capturePaused = false;
    this.quitAfterEnd = false;
  }

  private clearDeviceChange(): void {
    if (this.deviceTimer) clearTimeout(this.deviceTimer);
    this.deviceTimer = null;
    this.deviceChange = null;
  }

  private startClock(fromMs: number): void {
    this.stopClock();
    this.clockBase = fromMs;
    this.clockStart = Date.now();
    const tick = () => this.rereadClock();
    tick();
    this.clockTimer = setInterval(tick, 250);
  }

  /** The clock's text now, without waiting for the next tick (a hidden page's timers lag). */
  rereadClock(): void {
    if (this.clockStart !== null) this.clock = clockText(this.clockBase + Date.now() - this.clockStart);
  }

  stopClock(): void {
    if (this.clockTimer) clearInterval(this.clockTimer);
    this.clockTimer = null;
    this.clockStart = null;
  }

  async listen(scope: ListenerScope): Promise<void> {
    const on = (event: string, subject: string, handle: (payload: unknown) => void) =>
      scope.listen(event, handle, `the ${subject} did not load`);
    await Promise.all([
      on('core:session-time', 'session time', (p) => {
        try {
          const t = checkSessionTime(p);
          this.reset();
          this.columnTemplate = t.columnTemplate;
          this.startClock(t.sessionTimeMs);
        } catch (e) {
          console.error('the session time was not read', e);
        }
      }),
      on('core:card', 'cards', (p) => {
        try {
          const card = checkCard(p);
          if (!this.cards.some((c) => c.cardId === card.cardId)) this.cards = [...this.cards, card];
        } catch (e) {
          logBad('a card was not read', 'card', e);
        }
      }),
      on('core:notices', 'notices', (p) => {
        this.notices = readNotices(p);
        if (this.notices.unknownNotice) console.error('a notice this build does not read arrived');
      }),
      on('core:call-end', 'question of the end of the call', (p) => {
        try {
          const c = checkCallEnd(p);
          this.callEndDeadline = c.state === 'asked' ? Date.now() + c.graceMs : null;
        } catch (e) {
          logBad('the question of the end of the call was not read', 'call_end', e);
        }
      }),
      on('core:connection', 'state of the connection', (p) => {
        try {
          this.offline = checkConnection(p);
        } catch (e) {
          logBad('the state of the connection was not read', 'connection', e);
        }
      }),
      on('core:capture-health', 'health of the capture', (p) => {
        try {
          const h = checkCaptureHealth(p);
          this.target = h.target;
          this.microphone = h.microphone;
        } catch (e) {
          logBad('the health of the capture was not read', 'capture_health', e);
        }
      }),
      on('core:device-change', 'device changed', (p) => {
        try {
          const headset = checkDeviceChange(p);
          this.clearDeviceChange();
          this.deviceChange = headset;
          // "absent" stays until the next reset; the others go after 10 s.
          if (headset !== 'absent') this.deviceTimer = setTimeout(() => this.clearDeviceChange(), DEVICE_CHANGE_MS);
        } catch (e) {
          logBad('the device changed was not read', 'device_change', e);
        }
      }),
      on('core:capture-paused', 'capture paused', () => {
        this.capturePaused = true;
        this.stopClock();
      }),
      on('core:session-close-requested', 'ask to end the session', () => {
        this.endDialogOpen = true;
        this.quitAfterEnd = false;
      }),
      on('core:quit-requested', 'ask to quit', () => {
        this.endDialogOpen = true;
        this.quitAfterEnd = true;
      }),
      on('core:desktop-signed-out', 'sign-out', () => {
        this.stopClock();
        this.clock = '00:00';
        this.reset();
        this.closeReason = null;
        this.admin = false;
        this.endDialogOpen = false;
        this.view = 'panel';
      }),
      on('core:session-end', 'end of the session', (p) => {
        this.stopClock();
        this.endDialogOpen = false;
        this.callEndDeadline = null;
        const end = readSessionEnd(p);
        this.closeReason = end.closeReason;
        this.admin = end.admin;
        this.view = 'end';
        this.endCounter++;
      }),
      on('core:history', 'history', (p) => {
        this.stopClock();
        this.endDialogOpen = false;
        try {
          this.historyLine = p === null ? null : checkHistoryLine(p, 'core:history');
        } catch (e) {
          console.error('the line of the history was not read', e);
          this.historyLine = null;
        }
        this.view = 'history';
        this.historyCounter++;
      }),
    ]);
  }

  /** One banner action at a time; a failure is logged. */
  async act(command: 'continue_session' | 'keep_session_open' | 'switch_app', failText: string): Promise<void> {
    if (this.acting) return;
    this.acting = true;
    try {
      await invoke(command);
    } catch (e) {
      console.error(failText, e);
    } finally {
      this.acting = false;
    }
  }

  /** The end flow of the dialog and the call-end banner. */
  async end(): Promise<void> {
    if (this.ending) return;
    this.ending = true;
    const quit = this.quitAfterEnd;
    let ended = false;
    try {
      await invoke('end_session');
      ended = true;
    } catch (e) {
      console.error('the session did not end', e);
    }
    this.endDialogOpen = false;
    this.quitAfterEnd = false;
    this.ending = false;
    if (ended && quit) {
      try {
        await invoke('quit_app');
      } catch (e) {
        console.error('the app did not quit', e);
      }
    }
  }

  closeDialog(): void {
    if (this.ending) return;
    this.endDialogOpen = false;
    this.quitAfterEnd = false;
  }

  dispose(): void {
    this.stopClock();
    this.clearDeviceChange();
  }
}
