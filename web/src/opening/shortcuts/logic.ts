// Global shortcut combinations: their check, their spelling for a person, and
// the key capture that turns a key press into one.

import { checkBoolean, checkEnum, checkRecord, fail } from '../../shared/wire';
import { shortcuts as texts } from '../../shared/texts';
import type { PlatformLook } from '../../shared/platform';

const KEY = /^(Key[A-Z]|Digit[0-9]|F([1-9]|1[013-9]|2[0-4]))$/;
const COMBINATION = /^(ctrl\+)?(alt\+)?(shift\+)?(cmd\+)?([A-Za-z0-9]+)$/;

export interface Combination {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  cmd: boolean;
  key: string;
}

export function parseCombination(text: string): Combination | null {
  const m = COMBINATION.exec(text);
  if (!m || !KEY.test(m[5])) return null;
  const c = { ctrl: !!m[1], alt: !!m[2], shift: !!m[3], cmd: !!m[4], key: m[5] };
  if (!c.ctrl && !c.alt && !c.cmd) return null;
  return c;
}

export function checkCombination(value: unknown, field: string): string {
  if (typeof value !== 'string' || !parseCombination(value)) fail(field, 'is not a combination');
  return value;
}

export function combinationText(c: Combination): string {
  return `${c.ctrl ? 'ctrl+' : ''}${c.alt ? 'alt+' : ''}${c.shift ? 'shift+' : ''}${c.cmd ? 'cmd+' : ''}${c.key}`;
}

/** "Control + Option + Command + V" (on Windows the same names but "Ctrl", "Alt" and "Win"). */
export function spell(text: string, platform: PlatformLook): string {
  const c = parseCombination(text);
  if (!c) return text;
  const names = platform === 'macos' ? texts.keys : { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', cmd: 'Win' };
  const parts: string[] = [];
  if (c.ctrl) parts.push(names.ctrl);
  if (c.alt) parts.push(names.alt);
  if (c.shift) parts.push(names.shift);
  if (c.cmd) parts.push(names.cmd);
  parts.push(c.key.replace(/^(Key|Digit)/, ''));
  return parts.join(texts.keyJoin);
}

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type Captured = { kind: 'combination'; text: string } | { kind: 'cancel' } | { kind: 'ignored' };

/** One key press while capturing: a combination, the cancel of Escape, or nothing. */
export function capture(press: KeyPress, platform: PlatformLook): Captured {
  if (press.code === 'Escape') return { kind: 'cancel' };
  if (!KEY.test(press.code)) return { kind: 'ignored' };
  const cmd = platform === 'macos' && press.metaKey;
  if (!press.ctrlKey && !press.altKey && !cmd) return { kind: 'ignored' };
  return {
    kind: 'combination',
    text: combinationText({ ctrl: press.ctrlKey, alt: press.altKey, shift: press.shiftKey, cmd, key: press.code }),
  };
}

export interface Shortcut {
  combination: string;
  registered: boolean;
}
export interface Shortcuts {
  reopen: Shortcut;
  panic: Shortcut;
}

function checkShortcut(value: unknown, field: string): Shortcut {
  const r = checkRecord(value, field, { keys: ['combination', 'registered'], allRequired: true });
  return { combination: checkCombination(r.combination, `${field}.combination`), registered: checkBoolean(r.registered, `${field}.registered`) };
}

export function checkShortcuts(value: unknown, field = 'global_shortcuts'): Shortcuts {
  const r = checkRecord(value, field, { keys: ['reopen', 'panic'], allRequired: true });
  return { reopen: checkShortcut(r.reopen, `${field}.reopen`), panic: checkShortcut(r.panic, `${field}.panic`) };
}

export type ChangeAnswer =
  | { outcome: 'changed' | 'taken'; shortcuts: Shortcuts }
  | { outcome: 'refused'; refusal: 'incomplete' | 'types_a_character' | 'same_as_other'; shortcuts: Shortcuts };

export function checkChange(value: unknown, field = 'change_global_shortcut'): ChangeAnswer {
  const r = checkRecord(value, field);
  const outcome = checkEnum(r.outcome, ['changed', 'taken', 'refused'] as const, `${field}.outcome`);
  if (outcome === 'refused') {
    checkRecord(r, field, { keys: ['outcome', 'refusal', 'shortcuts'], allRequired: true });
    return {
      outcome,
      refusal: checkEnum(r.refusal, ['incomplete', 'types_a_character', 'same_as_other'] as const, `${field}.refusal`),
      shortcuts: checkShortcuts(r.shortcuts, `${field}.shortcuts`),
    };
  }
  checkRecord(r, field, { keys: ['outcome', 'shortcuts'], allRequired: true });
  if ('refusal' in r) fail(`${field}.refusal`, `only with refused, got ${outcome}`);
  return { outcome, shortcuts: checkShortcuts(r.shortcuts, `${field}.shortcuts`) };
}

export function checkRestore(value: unknown, field = 'restore_global_shortcuts'): Shortcuts {
  const r = checkRecord(value, field, { keys: ['outcomes', 'shortcuts'], allRequired: true });
  const o = checkRecord(r.outcomes, `${field}.outcomes`, { keys: ['reopen', 'panic'], allRequired: true });
  checkEnum(o.reopen, ['changed', 'taken'] as const, `${field}.outcomes.reopen`);
  checkEnum(o.panic, ['changed', 'taken'] as const, `${field}.outcomes.panic`);
  return checkShortcuts(r.shortcuts, `${field}.shortcuts`);
}

export const FACTORY = { reopen: 'ctrl+alt+cmd+KeyV', panic: 'ctrl+alt+cmd+KeyX' } as const;
