// The theme and the reduced-transparency attributes of the root element. Each
// follows its core event; the first read applies only when no event came first.

import { invoke, ListenerScope } from './bridge';
import { checkBoolean, checkEnum } from './wire';
import { THEMES, type Theme } from './values';

export function applyTheme(root: HTMLElement, theme: Theme): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export function applyReducedTransparency(root: HTMLElement, on: boolean): void {
  root.toggleAttribute('data-reduced-transparency', on);
}

export function checkTheme(value: unknown, field: string): Theme {
  return checkEnum(value, THEMES, field);
}

/** Follows "core:appearance"; stopping the scope only stops listening. */
export async function followTheme(scope: ListenerScope, root: HTMLElement): Promise<void> {
  let eventArrived = false;
  await scope.listen(
    'core:appearance',
    (payload) => {
      try {
        applyTheme(root, checkTheme(payload, 'core:appearance'));
        eventArrived = true;
      } catch (e) {
        console.error('the theme change did not load', e);
      }
    },
    'the appearance did not load',
  );
  if (scope.isClosed) return;
  try {
    const theme = checkTheme(await invoke('appearance'), 'appearance');
    if (!eventArrived && !scope.isClosed) applyTheme(root, theme);
  } catch (e) {
    console.error('the theme was not read', e);
  }
}

/** Follows "core:reduced-transparency"; stopping the scope clears the attribute. */
export async function followReducedTransparency(scope: ListenerScope, root: HTMLElement): Promise<void> {
  let eventArrived = false;
  scope.add(() => applyReducedTransparency(root, false));
  await scope.listen(
    'core:reduced-transparency',
    (payload) => {
      try {
        applyReducedTransparency(root, checkBoolean(payload, 'core:reduced-transparency'));
        eventArrived = true;
      } catch (e) {
        console.error('the reduced transparency did not load', e);
      }
    },
    'the reduced transparency did not load',
  );
  if (scope.isClosed) return;
  try {
    const on = checkBoolean(await invoke('reduced_transparency'), 'reduced_transparency');
    if (!eventArrived && !scope.isClosed) applyReducedTransparency(root, on);
  } catch (e) {
    if (!eventArrived && !scope.isClosed) applyReducedTransparency(root, false);
    console.error('the reduced transparency was not read', e);
  }
}
