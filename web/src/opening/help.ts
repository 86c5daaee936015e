// The help page's rules: the support phone's reading and spelling, and the
// request text as it is sent.

import { describe, fail } from '../shared/wire';

/** The support address: a setting of the build. */
export const SUPPORT_ADDRESS: string = import.meta.env.VITE_TESK_SUPPORT_ADDRESS ?? 'suporte@tesk.app';

/** The answer of `support_contact`: null or 8 to 15 digits, not starting with 0. */
export function checkSupportContact(value: unknown, field = 'support_contact'): string | null {
  if (value === null) return null;
  if (typeof value !== 'string' || !/^[1-9][0-9]{7,14}$/.test(value)) {
    fail(field, `must be international digits or null, got ${describe(value)}`);
  }
  return value;
}

/** "+55 11 91234-5678" for a Brazilian number, "+" and the digits for any other. */
export function formatPhone(digits: string): string {
  const br = /^55([0-9]{2})([0-9]{4,5})([0-9]{4})$/.exec(digits);
  if (br) return `+55 ${br[1]} ${br[2]}-${br[3]}`;
  return `+${digits}`;
}

/** Unpaired surrogate halves become U+FFFD. */
export function wellFormed(text: string): string {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

export const SUPPORT_LIMIT = 4000;
