// Every command the pages may call, as the pages expect the core to take it:
// the windows granted it and its argument keys with their types, in the order
// the core reads them. `invoke` is typed by this table, and a test holds it
// against the core's own command table (written at build time), so a page and
// the core cannot drift apart unnoticed.

export type ArgKind =
  | 'text'
  | 'optional_text'
  | 'bool'
  | 'unsigned'
  | 'optional_u32'
  | 'text_list'
  | 'enum'
  | 'optional_enum'
  | 'value'
  | 'optional_value';

export interface CommandSpec {
  readonly windows: readonly ('opening' | 'session')[];
  readonly args: Readonly<Record<string, ArgKind>>;
}

const O = ['opening'] as const;
const S = ['session'] as const;
const B = ['opening', 'session'] as const;
const none = {} as const;

export const COMMANDS = {
  // Account and service client.
  sign_in_state: { windows: O, args: none },
  stored_sign_in: { windows: O, args: none },
  start_sign_in: { windows: O, args: none },
  retry_renewal: { windows: O, args: none },
  desktop_sign_out: { windows: O, args: { confirmed: 'bool' } },
  organization_state: { windows: O, args: none },
  retry_organization: { windows: O, args: none },
  refresh_organization: { windows: O, args: none },
  choose_organization: { windows: O, args: { index: 'unsigned' } },
  account_integrations: { windows: O, args: none },
  // Documents, notices and support.
  open_help_page: { windows: O, args: none },
  support_contact: { windows: O, args: none },
  send_support_request: { windows: O, args: { text: 'text', includeLog: 'bool', kind: 'enum' } },
  document_readiness: { windows: O, args: { folderId: 'optional_text' } },
  document_list: { windows: O, args: none },
  upload_dropped_documents: { windows: O, args: { folderId: 'optional_text' } },
  document_replace: { windows: O, args: { documentId: 'text' } },
  document_delete: { windows: O, args: { documentId: 'text' } },
  folder_list: { windows: O, args: none },
  folder_create: { windows: O, args: { name: 'text' } },
  folder_rename: { windows: O, args: { folderId: 'optional_text', name: 'text' } },
  folder_delete: { windows: O, args: { folderId: 'optional_text' } },
  document_move: { windows: O, args: { documentId: 'text', folderId: 'optional_text' } },
  one_time_notices: { windows: O, args: none },
  dismiss_one_time_notice: { windows: O, args: { kind: 'enum' } },
  // Audio capture.
  microphone_access: { windows: O, args: none },
  open_microphone_privacy: { windows: O, args: none },
  open_sound_settings: { windows: O, args: none },
  audio_test_step: { windows: O, args: none },
  detected_apps: { windows: O, args: none },
  headset_signal: { windows: O, args: none },
  start_audio_test: { windows: O, args: { appId: 'optional_text' } },
  stop_audio_test: { windows: O, args: none },
  finish_audio_test: { windows: O, args: none },
  // Sessions.
  start_session: {
    windows: O,
    args: {
      appId: 'text',
      crmRecord: 'optional_value',
      columnTemplate: 'optional_enum',
      folderChoice: 'optional_value',
      meetingContext: 'optional_text',
    },
  },
  search_crm_customer: { windows: O, args: { term: 'text' } },
  load_crm_context: { windows: O, args: { crmRecord: 'value' } },
  interrupted_session: { windows: O, args: none },
  resume_session: { windows: O, args: { appId: 'text' } },
  open_history: { windows: O, args: { session: 'value' } },
  history_list: { windows: O, args: none },
  delete_history_session: { windows: O, args: { sessionId: 'text' } },
  // Updates.
  update_now: { windows: O, args: none },
  update_state: { windows: O, args: none },
  check_for_update: { windows: O, args: none },
  // Windows and desktop shell.
  capture_exclusion: { windows: O, args: none },
  global_shortcuts: { windows: O, args: none },
  change_global_shortcut: { windows: O, args: { kind: 'value', combination: 'text' } },
  restore_global_shortcuts: { windows: O, args: none },
  taskbar_button: { windows: O, args: none },
  set_taskbar_button: { windows: O, args: { on: 'bool' } },
  set_appearance: { windows: O, args: { theme: 'value' } },

  // The "session" window only.
  end_session: { windows: S, args: none },
  keep_session_open: { windows: S, args: none },
  continue_session: { windows: S, args: none },
  switch_app: { windows: S, args: none },
  session_summary: { windows: S, args: none },
  retry_session_summary: { windows: S, args: none },
  history_summary: { windows: S, args: { sessionId: 'text' } },
  panel_whole_cards: { windows: S, args: { cardIds: 'text_list' } },
  quit_app: { windows: S, args: none },

  // Both windows.
  greet_core: { windows: B, args: none },
  client_platform: { windows: B, args: none },
  open_organization_page: { windows: B, args: { area: 'optional_enum' } },
  retry_history_summary: { windows: B, args: { sessionId: 'text' } },
  download_transcript: { windows: B, args: { sessionId: 'text' } },
  appearance: { windows: B, args: none },
  log_window_error: { windows: B, args: { message: 'text' } },
  report_window_error: { windows: B, args: { code: 'text', file: 'optional_text', line: 'optional_u32' } },
  reduced_transparency: { windows: B, args: none },

  // The framework's own window commands.
  'frame:listen': { windows: B, args: { event: 'text' } },
  'frame:unlisten': { windows: B, args: { event: 'text' } },
  'frame:close': { windows: B, args: none },
  'frame:minimize': { windows: B, args: none },
  'frame:toggle_maximize': { windows: B, args: none },
  'frame:internal_toggle_maximize': { windows: B, args: none },
  'frame:is_maximized': { windows: B, args: none },
  'frame:is_minimized': { windows: B, args: none },
  'frame:start_dragging': { windows: B, args: none },
  'frame:clipboard_write_text': { windows: S, args: { text: 'text' } },
} as const satisfies Record<string, CommandSpec>;

export type CommandName = keyof typeof COMMANDS;

interface KindTypes {
  text: string;
  optional_text: string | null;
  bool: boolean;
  unsigned: number;
  optional_u32: number | null;
  text_list: readonly string[];
  enum: string;
  optional_enum: string | null;
  value: unknown;
  optional_value: unknown;
}

type Spec<C extends CommandName> = (typeof COMMANDS)[C]['args'];
type Required<A> = { [K in keyof A as A[K] extends `optional_${string}` ? never : K]: KindTypes[A[K] & ArgKind] };
type Optional<A> = { [K in keyof A as A[K] extends `optional_${string}` ? K : never]?: KindTypes[A[K] & ArgKind] };

/** The argument record of a command, as the core reads it. */
export type ArgsOf<C extends CommandName> = keyof Spec<C> extends never
  ? Record<string, never>
  : Required<Spec<C>> & Optional<Spec<C>>;

/** The parameter list after the name: optional when every argument is. */
export type ArgsParam<C extends CommandName> = keyof Spec<C> extends never
  ? [args?: Record<string, never>]
  : object extends ArgsOf<C>
    ? [args?: ArgsOf<C>]
    : [args: ArgsOf<C>];
