// Downloading a session's transcript, shared by both windows' history.
import { invoke } from './bridge';
import type { Toasts } from './toasts';
import { summary } from './texts';
import { checkEnum, checkRecord } from './wire';

export type TranscriptOutcome = 'saved' | 'cancelled' | 'off' | 'gone' | 'failed';

async function once(sessionId: string): Promise<TranscriptOutcome> {
  try {
    const r = checkRecord(await invoke('download_transcript', { sessionId }), 'download_transcript');
    return checkEnum(r.state, ['saved', 'cancelled', 'off', 'gone', 'failed'] as const, 'download_transcript.state');
  } catch (e) {
    console.error('the transcript was not read', e);
    return 'failed';
  }
}

/**
 * Downloads the transcript and shows its toast; resolves with the outcome so
 * the caller hides the button after "off" or "gone". `alive` says whether the
 * view is still there.
 */
export async function downloadTranscript(sessionId: string, toasts: Toasts, alive: () => boolean): Promise<TranscriptOutcome> {
  const outcome = await once(sessionId);
  if (!alive()) return outcome;
  if (outcome === 'saved') toasts.confirm(summary.transcript.saved);
  else if (outcome === 'off' || outcome === 'gone') toasts.fail(summary.transcript.failed);
  else if (outcome === 'failed') {
    toasts.fail(summary.transcript.failed, {
      run: async () => {
        const again = await once(sessionId);
        if (again === 'failed') throw new Error('failed');
        if (again === 'saved') toasts.confirm(summary.transcript.saved);
      },
    });
  }
  return outcome;
}
