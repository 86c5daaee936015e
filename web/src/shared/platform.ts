// Which platform's texts and title bar the page shows. Until the core answers,
// the user agent gives a guess.

import { invoke } from './bridge';
import { checkEnum } from './wire';
import { PLATFORMS, type Platform } from './values';

/** The two looks a page has: the macOS one and the other one. */
export type PlatformLook = 'macos' | 'windows';

export function guessPlatform(userAgent: string): PlatformLook {
  return /\bMacintosh\b/.test(userAgent) ? 'macos' : 'windows';
}

export function lookOf(platform: Platform): PlatformLook {
  return platform === 'macos' ? 'macos' : 'windows';
}

/** Reads `client_platform`; null when the read failed (the guess stays). */
export async function readPlatform(): Promise<PlatformLook | null> {
  try {
    return lookOf(checkEnum(await invoke('client_platform'), PLATFORMS, 'client_platform'));
  } catch (e) {
    console.error('the platform of the core did not load', e);
    return null;
  }
}
