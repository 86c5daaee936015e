export interface PageContract {
  version: string;
  origin: string;
  policy: string;
  headers: Record<string, string>;
  windows: { label: string; page: string }[];
  grants: Record<string, string[]>;
  commands: Record<string, { args: { key: string; type: string }[]; sync: boolean; core: boolean }>;
  /** Every event the core's emitters sent on a headless run, in order. */
  events: { event: string; window: 'opening' | 'session'; payload: unknown }[];
}
export const CONTRACT_FILE: string;
export const contract: PageContract;
