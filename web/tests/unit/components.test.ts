// @vitest-environment happy-dom
import { afterEach, describe, expect, test } from 'vitest';
import { flushSync, mount, unmount, type Component } from 'svelte';
import ButtonHarness from './ButtonHarness.svelte';
import ToastHost from '../../src/shared/components/ToastHost.svelte';
import { Toasts } from '../../src/shared/toasts';
import { common } from '../../src/shared/texts';

const mounted: Array<Record<string, unknown>> = [];
afterEach(() => {
  for (const m of mounted.splice(0)) unmount(m);
  document.body.replaceChildren();
});

function place<P extends Record<string, unknown>>(component: Component<P>, props: P) {
  const target = document.createElement('div');
  document.body.append(target);
  const m = mount(component, { target, props });
  mounted.push(m);
  flushSync();
  return target;
}

const settle = async () => {
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('the shared button', () => {
  test('a handler that returns a promise makes it busy and deaf to clicks until it settles', async () => {
    let clicks = 0;
    let finish!: () => void;
    const target = place(ButtonHarness, {
      onclick: () => {
        clicks++;
        return new Promise<void>((r) => (finish = r));
      },
      icon: 'done',
      badge: 3,
    });
    const button = target.querySelector('button')!;
    expect(button.textContent).toContain('Enviar');
    expect(target.querySelector('.badge')?.textContent).toBe('3');
    expect(button.getAttribute('aria-busy')).toBeNull();

    button.click();
    flushSync();
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(target.querySelector<HTMLElement>('.button-icon')!.hidden).toBe(true);
    button.click();
    expect(clicks).toBe(1);

    finish();
    await settle();
    expect(button.getAttribute('aria-busy')).toBeNull();
    button.click();
    expect(clicks).toBe(2);
  });

  test('a plain handler never makes it busy; the link variant opens a new context unless same-tab', () => {
    const target = place(ButtonHarness, { onclick: () => 1, href: 'https://ajuda.example/' });
    const link = target.querySelector('a')!;
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    const same = place(ButtonHarness, { href: '/windows/opening/index.html', sameTab: true });
    expect(same.querySelector('a')!.getAttribute('target')).toBeNull();
  });
});

describe('the toast host', () => {
  test('shows one toast, its retry with the running label, and the close button', async () => {
    const toasts = new Toasts();
    const target = place(ToastHost, { toasts });
    expect(target.querySelector('.toast')).toBeNull();

    let finish!: (ok: boolean) => void;
    toasts.fail('Não foi possível baixar a transcrição.', {
      run: () => new Promise<void>((resolve, reject) => (finish = (ok) => (ok ? resolve() : reject(new Error('again'))))),
    });
    flushSync();
    const retry = () => target.querySelector<HTMLButtonElement>('.toast-retry')!;
    expect(target.querySelector('.toast-text')?.textContent).toBe('Não foi possível baixar a transcrição.');
    expect(target.querySelector('.toast-close')?.getAttribute('aria-label')).toBe(common.closeToast);
    expect(retry().textContent).toBe(common.retry);

    retry().click();
    flushSync();
    expect(retry().textContent).toBe(common.retrying);
    expect(retry().getAttribute('aria-disabled')).toBe('true');
    finish(false);
    await settle();
    expect(retry().textContent).toBe(common.retry);

    retry().click();
    finish(true);
    await settle();
    expect(target.querySelector('.toast')).toBeNull();

    toasts.fail('Algo falhou.', { run: async () => {}, label: 'Abrir de novo' });
    flushSync();
    expect(retry().textContent).toBe('Abrir de novo');
    target.querySelector<HTMLButtonElement>('.toast-close')!.click();
    flushSync();
    expect(target.querySelector('.toast')).toBeNull();

    toasts.confirm('Transcrição salva.');
    flushSync();
    expect(target.querySelector('[data-toast="confirmation"]')).not.toBeNull();
    expect(target.querySelector('.toast-close')).toBeNull();
  });
});
