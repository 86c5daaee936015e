// Error reporting to the core. Installed when the shared chunk loads, before any
// page code runs: console.error, uncaught errors and unhandled rejections are
// sent as `log_window_error` lines (and the last two as `report_window_error`).
// No value of a payload ever reaches a line: a WireError's quoted stretches are
// replaced by their length, other errors show only their name.

import { send } from './bridge';
import { WireError, codePoints, isIdentifier, stringOfLength } from './wire';

function isError(value: unknown): value is Error {
  return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
}

function isWireError(value: Error): boolean {
  return value instanceof WireError || value.name === 'WireError';
}

/** A WireError's message with every double-quoted stretch replaced by its length. */
export function scrubQuoted(text: string): string {
  return text.replace(/"([^"]*)"/g, (_, inner: string) => stringOfLength(codePoints(inner)));
}

function errorPart(error: Error): string | null {
  const name = typeof error.name === 'string' ? error.name : '';
  if (isWireError(error)) return `${name}: ${scrubQuoted(String(error.message))}`;
  return isIdentifier(name) ? name : null;
}

/** The line `log_window_error` carries for a console.error call, or null for none. */
export function windowErrorMessage(args: readonly unknown[]): string | null {
  let lead: string | null = null;
  let rest = args;
  if (typeof args[0] === 'string') {
    lead = args[0];
    rest = args.slice(1);
  }
  const parts: string[] = [];
  for (const arg of rest) {
    if (!isError(arg)) continue;
    const part = errorPart(arg);
    if (part !== null) parts.push(part);
  }
  if (lead !== null && parts.length > 0) return `${lead}: ${parts.join(', ')}`;
  if (lead !== null) return lead;
  if (parts.length > 0) return parts.join(', ');
  return null;
}

/** The code of an uncaught error or a rejection's error. */
export function errorCode(value: unknown): string {
  if (isError(value) && typeof value.name === 'string' && isIdentifier(value.name)) return value.name;
  return 'unknown';
}

export interface ErrorReport {
  code: string;
  file?: string;
  line?: number;
}

/** What `report_window_error` carries for an uncaught error event. */
export function uncaughtReport(
  error: unknown,
  filename: unknown,
  lineno: unknown,
  pageUrl: string,
): ErrorReport {
  const report: ErrorReport = { code: errorCode(error) };
  if (typeof filename !== 'string' || filename === '') return report;
  let url: URL;
  let page: URL;
  try {
    url = new URL(filename);
    page = new URL(pageUrl);
  } catch {
    return report;
  }
  // Scheme and host, not URL.origin: a custom scheme such as the program's
  // own has an opaque origin in the URL parser.
  if (url.protocol !== page.protocol || url.host !== page.host || page.host === '') return report;
  const file = url.pathname.replace(/^\/+/, '');
  if (file === '' || typeof lineno !== 'number' || !Number.isInteger(lineno) || lineno < 1) return report;
  report.file = file;
  report.line = lineno;
  return report;
}

/** What `report_window_error` carries for an unhandled rejection. */
export function rejectionReport(reason: unknown): ErrorReport {
  return { code: isError(reason) ? errorCode(reason) : 'non_error' };
}

function logLine(args: readonly unknown[]): void {
  const message = windowErrorMessage(args);
  if (message !== null) send('log_window_error', { message });
}

let installed = false;

export function installErrorReporting(target: Window & typeof globalThis): void {
  if (installed) return;
  installed = true;
  const previous = target.console.error;
  target.console.error = (...args: unknown[]) => {
    previous.apply(target.console, args);
    logLine(args);
  };
  target.addEventListener('error', (event: ErrorEvent) => {
    logLine(['uncaught error', event.error]);
    const report = uncaughtReport(event.error, event.filename, event.lineno, target.location.href);
    send('report_window_error', { ...report });
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    logLine(['unhandled rejection', event.reason]);
    send('report_window_error', { ...rejectionReport(event.reason) });
  });
}

if (globalThis.window) installErrorReporting(globalThis.window);
