// Every event the core sends to the pages, its payload built by the core's own
// emitters (the build runs them on a headless application and writes what the
// windows heard into the page contract), through the check the page's listener
// runs. A payload that one side changes and the other does not fails here.
import { afterEach, expect, test, vi } from 'vitest';
import { contract } from '../contract.mjs';
import { checkAddressed } from '../../src/shared/handshake';
import { checkTheme } from '../../src/shared/appearance';
import { checkBoolean } from '../../src/shared/wire';
import { checkHistoryLine } from '../../src/shared/history';
import { checkAudioTestEvent, checkOrganizationState, checkSignInState, checkStoredSignIn } from '../../src/opening/wire';
import { checkUpdateNow, checkUpdateReady } from '../../src/opening/update';
import { checkDocumentsDropped } from '../../src/opening/documents/logic';
import {
  checkCallEnd,
  checkCaptureHealth,
  checkCard,
  checkConnection,
  checkDeviceChange,
  checkSessionTime,
  readNotices,
} from '../../src/session/panel';
import { readSessionEnd } from '../../src/session/session_state.svelte';

type Check = (payload: unknown, window: 'opening' | 'session') => unknown;

// Events whose listener reads nothing of the payload: the core sends null.
const bare: Check = (p) => {
  if (p !== null) throw new Error(`expected no payload, got ${JSON.stringify(p)}`);
};

// Per event, the windows that listen to it and the check their listener runs.
const LISTENED: Record<string, { windows: string[]; check: Check }> = {
  'core:greeting': { windows: ['opening', 'session'], check: (p, w) => checkAddressed(p, 'core:greeting', w) },
  'core:appearance': { windows: ['opening', 'session'], check: (p) => checkTheme(p, 'core:appearance') },
  'core:reduced-transparency': { windows: ['opening', 'session'], check: (p) => checkBoolean(p, 'core:reduced-transparency') },
  'core:window-restored': { windows: ['opening', 'session'], check: bare },
  'core:sign-in-state': { windows: ['opening'], check: (p) => checkSignInState(p, 'core:sign-in-state') },
  'core:stored-sign-in': { windows: ['opening'], check: (p) => checkStoredSignIn(p, 'core:stored-sign-in') },
  'core:organization-state': { windows: ['opening'], check: (p) => checkOrganizationState(p, 'core:organization-state') },
  'core:documents-dropped': { windows: ['opening'], check: (p) => checkDocumentsDropped(p) },
  'core:audio-test': { windows: ['opening'], check: (p) => checkAudioTestEvent(p, 'core:audio-test') },
  'core:update-ready': { windows: ['opening'], check: (p) => checkUpdateReady(p) },
  'core:update-now-answered': { windows: ['opening'], check: (p) => checkUpdateNow(p, 'core:update-now-answered') },
  'core:session-time': { windows: ['session'], check: (p) => checkSessionTime(p) },
  'core:card': { windows: ['session'], check: (p) => checkCard(p) },
  'core:notices': {
    windows: ['session'],
    check: (p) => {
      // The reader never throws: what it cannot read becomes the unknown notice.
      if (readNotices(p).unknownNotice) throw new Error('read as a notice this build does not know');
    },
  },
  'core:call-end': { windows: ['session'], check: (p) => checkCallEnd(p) },
  'core:connection': { windows: ['session'], check: (p) => checkConnection(p) },
  'core:capture-health': { windows: ['session'], check: (p) => checkCaptureHealth(p) },
  'core:device-change': { windows: ['session'], check: (p) => checkDeviceChange(p) },
  'core:capture-paused': { windows: ['session'], check: bare },
  'core:session-close-requested': { windows: ['session'], check: bare },
  'core:quit-requested': { windows: ['session'], check: bare },
  'core:desktop-signed-out': { windows: ['session'], check: bare },
  // The reader logs what it cannot read and goes on with defaults.
  'core:session-end': { windows: ['session'], check: (p) => readSessionEnd(p) },
  'core:history': { windows: ['session'], check: (p) => (p === null ? null : checkHistoryLine(p, 'core:history')) },
};

// Sent only after a live service answered: no headless run builds them.
const NOT_RUN_HEADLESS = new Set(['core:update-now-answered']);

const emitted = contract.events;

afterEach(() => vi.restoreAllMocks());

test('every payload the core sends passes the check of the page that listens', () => {
  const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  const refused: string[] = [];
  for (const { event, window, payload } of emitted) {
    const listened = LISTENED[event];
    if (!listened) {
      refused.push(`${event} to ${window}: no page listens to it`);
      continue;
    }
    if (!listened.windows.includes(window)) {
      refused.push(`${event} to ${window}: that window does not listen to it`);
      continue;
    }
    errors.mockClear();
    try {
      listened.check(payload, window);
    } catch (e) {
      refused.push(`${event} ${JSON.stringify(payload)}: ${(e as Error).message}`);
      continue;
    }
    if (errors.mock.calls.length > 0) refused.push(`${event} ${JSON.stringify(payload)}: ${errors.mock.calls[0].join(' ')}`);
  }
  expect(refused).toEqual([]);
});

test('the core sends every event the pages listen to, to each window that listens', () => {
  const missing: string[] = [];
  for (const [event, { windows }] of Object.entries(LISTENED)) {
    if (NOT_RUN_HEADLESS.has(event)) continue;
    for (const window of windows) {
      if (!emitted.some((e) => e.event === event && e.window === window)) missing.push(`${event} to ${window}`);
    }
  }
  expect(missing).toEqual([]);
});

test('the drop reaches the page as the count of files', () => {
  expect(emitted.filter((e) => e.event === 'core:documents-dropped').map((e) => checkDocumentsDropped(e.payload))).toEqual([1, 3]);
  // A list of paths never reaches the page, and is not read as one.
  expect(() => checkDocumentsDropped({ files: ['/tmp/a.pdf'] })).toThrow(/whole number/);
});
