export interface PageContract {
  version: string;
  origin: string;
  policy: string;
  headers: Record<string, string>;
  windows: { label: string; page: string }[];
  grants: Record<string, string[]>;
  commands: Record<string, { args: { key: string; type: string }[]; sync: boolean; core: boolean }>;
}
export const CONTRACT_FILE: string;
export const contract: PageContract;
