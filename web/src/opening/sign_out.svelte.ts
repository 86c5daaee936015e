// "Sair": asks the core to sign out; an interrupted session asks for a
// confirmation first, a failure offers a retry of the same call.

import { invoke } from '../shared/bridge';
import type { Toasts } from '../shared/toasts';
import { signOut as texts } from '../shared/texts';
import { checkSignOutOutcome } from './wire';

export class SignOut {
  confirming = $state(false);
  leaving = $state(false);

  constructor(private readonly toasts: Toasts) {}

  private async call(confirmed: boolean): Promise<'signed_out' | 'confirmation_required' | 'failed'> {
    try {
      return checkSignOutOutcome(await invoke('desktop_sign_out', { confirmed }), 'desktop_sign_out');
    } catch (e) {
      console.error('the sign-out did not finish', e);
      return 'failed';
    }
  }

  private async run(confirmed: boolean): Promise<void> {
    const outcome = await this.call(confirmed);
    if (outcome === 'confirmation_required') {
      this.confirming = true;
    } else if (outcome === 'failed') {
      this.toasts.fail(texts.failed, {
        run: async () => {
          if ((await this.call(confirmed)) === 'failed') throw new Error('failed');
        },
      });
    } else {
      this.confirming = false;
    }
  }

  /** "Sair" (also while confirming: the dialog comes back). */
  start = (): Promise<void> => this.run(false);

  /** "Encerrar e sair". */
  confirm = async (): Promise<void> => {
    this.leaving = true;
    try {
      await this.run(true);
    } finally {
      this.leaving = false;
    }
  };

  /** "Voltar"; ignored while leaving. */
  cancel = (): void => {
    if (!this.leaving) this.confirming = false;
  };
}
