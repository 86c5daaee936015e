// The value sets that answers and event payloads are tested against. A string
// outside its set is refused by `checkEnum` (wire.ts).

export const PLATFORMS = ['windows', 'macos', 'linux'] as const;
export const START_REFUSAL_REASONS = [
  'contract_version_outside_window',
  'no_indexed_document',
  'folder_required',
] as const;
export const OTHER_REFUSAL_REASONS = ['access_removed', 'sign_in_revoked', 'transcript_download_off'] as const;
export const CAPTURE_SCOPES = ['process_tree', 'output_device'] as const;
export const CLOSE_REASONS = [
  'rep_ended',
  'replaced',
  'call_ended',
  'no_speech',
  'waiting',
  'no_heartbeat',
  'access_removed',
  'sign_in_revoked',
  'deleted',
] as const;
export const CARD_COLUMNS = ['QUESTION', 'OBJECTION', 'COMPETITOR', 'PAIN', 'CONCERN', 'IDEA', 'NEXT_STEP'] as const;
export const COLUMN_TEMPLATES = ['sales', 'generic'] as const;
export const SUGGESTION_STATES = ['unsourced', 'unavailable', 'sourced'] as const;
export const SOURCE_TYPES = ['document', 'crm'] as const;
export const SESSION_NOTICES = [
  'transcription_unavailable',
  'classification_unavailable',
  'suggestions_unavailable',
  'indexing_in_progress',
  'unsourced_suggestions_off',
  'closing_no_speech',
  'session_taken',
  'no_documents',
  'other_language',
] as const;
export const ONE_TIME_NOTICES = ['unverifiable_exclusion', 'muted_speech', 'continue_without_documents'] as const;
export const DOCUMENT_INDEX_STATES = ['indexing', 'indexed', 'not_indexed'] as const;
export const NOT_INDEXED_REASONS = [
  'no_extractable_text',
  'password_protected',
  'unsupported_format',
  'too_large',
  'indexing_unavailable',
] as const;
export const SUMMARY_STATES = ['preparing', 'ready', 'unavailable', 'partial'] as const;
export const MISSING_HALVES = ['pass', 'summary'] as const;
export const GAP_KINDS = ['untranscribed', 'tail'] as const;
export const TARGET_HEALTHS = ['healthy', 'capture_broken', 'app_silent'] as const;
export const MICROPHONE_HEALTHS = ['healthy', 'silent'] as const;
export const CRM_SYSTEMS = ['hubspot', 'pipedrive'] as const;
export const CRM_SEARCH_STATES = ['records', 'no_records', 'no_matching_user', 'crm_disconnected'] as const;
export const CRM_CONTEXT_STATES = ['loaded', 'none', 'not_loaded'] as const;
export const THEMES = ['system', 'light', 'dark'] as const;

export type Platform = (typeof PLATFORMS)[number];
export type StartRefusalReason = (typeof START_REFUSAL_REASONS)[number];
export type OtherRefusalReason = (typeof OTHER_REFUSAL_REASONS)[number];
export type CaptureScope = (typeof CAPTURE_SCOPES)[number];
export type CloseReason = (typeof CLOSE_REASONS)[number];
export type CardColumn = (typeof CARD_COLUMNS)[number];
export type ColumnTemplate = (typeof COLUMN_TEMPLATES)[number];
export type SuggestionState = (typeof SUGGESTION_STATES)[number];
export type SourceType = (typeof SOURCE_TYPES)[number];
export type SessionNotice = (typeof SESSION_NOTICES)[number];
export type OneTimeNotice = (typeof ONE_TIME_NOTICES)[number];
export type DocumentIndexState = (typeof DOCUMENT_INDEX_STATES)[number];
export type NotIndexedReason = (typeof NOT_INDEXED_REASONS)[number];
export type SummaryState = (typeof SUMMARY_STATES)[number];
export type MissingHalf = (typeof MISSING_HALVES)[number];
export type GapKind = (typeof GAP_KINDS)[number];
export type TargetHealth = (typeof TARGET_HEALTHS)[number];
export type MicrophoneHealth = (typeof MICROPHONE_HEALTHS)[number];
export type CrmSystem = (typeof CRM_SYSTEMS)[number];
export type CrmSearchState = (typeof CRM_SEARCH_STATES)[number];
export type CrmContextState = (typeof CRM_CONTEXT_STATES)[number];
export type Theme = (typeof THEMES)[number];

/** The columns of each template, in the order the panel shows them. */
export const TEMPLATE_COLUMNS: Readonly<Record<ColumnTemplate, readonly CardColumn[]>> = {
  sales: ['QUESTION', 'PAIN', 'OBJECTION', 'COMPETITOR'],
  generic: ['QUESTION', 'CONCERN', 'IDEA', 'NEXT_STEP'],
};

/** The two windows; each page knows its own label. */
export type WindowLabel = 'opening' | 'session';
