// The opening page's three gates as state: the sign-in, the stored sign-in and
// the organization, each followed through its event and first read (an event
// that arrives before the read's answer wins), and what each organization
// state changes: the query cache's account, the organization's re-read on
// every focus, the failure toast of a choice.

import { invoke, listen, ListenerScope } from '../shared/bridge';
import type { QueryCache } from '../shared/query_cache';
import type { Toasts } from '../shared/toasts';
import { account as accountTexts } from '../shared/texts';
import {
  checkAudioTestStep,
  checkOpening,
  checkOrganizationState,
  checkSignInState,
  checkStoredSignIn,
  type OrganizationState,
  type SignInState,
  type StoredSignIn,
} from './wire';

type Piece = 'signIn' | 'stored' | 'organization';

export class AccountGates {
  signIn = $state<SignInState | null>(null);
  stored = $state<StoredSignIn | null>(null);
  organization = $state<OrganizationState | null>(null);
  /** The first-run audio test's step: null until read once per mount. */
  audioStep = $state<'pending' | 'done' | null>(null);
  /** The pieces whose first read failed: their listener is stopped. */
  failed = $state<Record<Piece, boolean>>({ signIn: false, stored: false, organization: false });

  private stopOrganizationQuery: (() => void) | null = null;
  private chooseToast: number | null = null;
  private lastChosen: number | null = null;
  private acting = false;
  private audioStepRead = false;

  constructor(
    private readonly queries: QueryCache,
    private readonly toasts: Toasts,
  ) {}

  /** Starts the three followers and the focus rule; `scope` ends them. */
  async mount(scope: ListenerScope, view: Window): Promise<void> {
    const onFocus = () => this.focused();
    view.addEventListener('focus', onFocus);
    scope.add(() => view.removeEventListener('focus', onFocus));
    scope.add(() => this.stopOrganizationQuery?.());
    await Promise.all([
      this.follow(scope, 'signIn', 'core:sign-in-state', 'sign_in_state', checkSignInState, 'the sign-in state did not load', (v) => {
        this.signIn = v;
      }),
      this.follow(scope, 'stored', 'core:stored-sign-in', 'stored_sign_in', checkStoredSignIn, 'the stored sign-in did not load', (v) => {
        this.stored = v;
        this.queries.setEmail(v.stored ? v.email : null);
      }),
      this.follow(scope, 'organization', 'core:organization-state', 'organization_state', checkOrganizationState, 'the account state did not load', (v) =>
        this.applyOrganization(v),
      ),
    ]);
  }

  private async follow<T>(
    scope: ListenerScope,
    piece: Piece,
    event: string,
    command: 'sign_in_state' | 'stored_sign_in' | 'organization_state',
    check: (v: unknown, field: string) => T,
    readFailed: string,
    apply: (v: T) => void,
  ): Promise<void> {
    let eventArrived = false;
    let stop: (() => void) | null = null;
    try {
      stop = await listen(event, (payload) => {
        if (scope.isClosed) return;
        try {
          const value = check(payload, event);
          eventArrived = true;
          apply(value);
        } catch (e) {
          console.error(`${event} out of shape`, e);
        }
      });
      scope.add(stop);
    } catch (e) {
      if (!scope.isClosed) console.error(`the ${event.slice('core:'.length).replaceAll('-', ' ')} did not load`, e);
    }
    try {
      const value = check(await invoke(command), command);
      if (!eventArrived && !scope.isClosed) apply(value);
    } catch (e) {
      if (scope.isClosed) return;
      stop?.();
      this.failed[piece] = true;
      console.error(readFailed, e);
    }
  }

  private applyOrganization(next: OrganizationState): void {
    const previous = this.organization;
    this.organization = next;
    this.queries.noteOrganizationState(next.state);
    if (next.state !== 'ready') {
      this.stopOrganizationQuery?.();
      this.stopOrganizationQuery = null;
    } else if (previous?.state !== 'ready' || !this.stopOrganizationQuery) {
      // While "ready", the organization is read again on every focus.
      this.stopOrganizationQuery = this.queries.watch('organization', () => this.refresh(), () => {});
    }
    if (next.state === 'choosing' && next.failure && previous?.state === 'loading') {
      const text = next.failure === 'unreachable' ? accountTexts.chooseUnreachable : accountTexts.chooseFailed;
      const index = this.lastChosen;
      this.chooseToast = this.toasts.fail(
        text,
        index === null ? null : { run: () => invoke('choose_organization', { index }) },
      );
    } else if (next.state !== 'choosing' && this.chooseToast !== null) {
      this.toasts.close(this.chooseToast);
      this.chooseToast = null;
    }
    if (next.state === 'ready' && !this.audioStepRead) {
      this.audioStepRead = true;
      void this.readAudioStep();
    }
  }

  private async readAudioStep(): Promise<void> {
    try {
      this.audioStep = checkAudioTestStep(await invoke('audio_test_step'), 'audio_test_step');
    } catch (e) {
      console.error('the audio test step did not load', e);
      this.audioStep = 'pending';
    }
  }

  private async refresh(): Promise<null> {
    try {
      await invoke('refresh_organization');
      return null;
    } catch (e) {
      console.error('the account was not read again', e);
      throw e;
    }
  }

  private focused(): void {
    // While "ready" the query cache reads the organization again itself.
    if (this.organization?.state === 'none') void this.refresh().catch(() => {});
  }

  /** Account actions run one at a time; a failed one logs. */
  async act(action: () => Promise<unknown>): Promise<void> {
    if (this.acting) return;
    this.acting = true;
    try {
      await action();
    } catch (e) {
      console.error('the account action failed', e);
    } finally {
      this.acting = false;
    }
  }

  choose(index: number): Promise<void> {
    this.lastChosen = index;
    return this.act(() => invoke('choose_organization', { index }));
  }

  retry(): Promise<void> {
    return this.act(() => invoke('retry_organization'));
  }

  /** Opens the account page (or one of its areas) in the browser; "not_opened" offers a retry. */
  openOrganizationPage(area?: 'integrations'): Promise<void> {
    return this.act(async () => {
      const open = async () => {
        const answer = checkOpening(
          await invoke('open_organization_page', area ? { area } : undefined),
          'open_organization_page',
        );
        if (answer === 'not_opened') throw new Error('not_opened');
      };
      try {
        await open();
      } catch (e) {
        if (!(e instanceof Error && e.message === 'not_opened')) throw e;
        this.toasts.fail(accountTexts.pageNotOpened, { run: open });
      }
    });
  }

  /** The first-run audio test was finished: the next gate follows. */
  audioTestDone(): void {
    this.audioStep = 'done';
  }
}
