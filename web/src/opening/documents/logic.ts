// The documents page's reading of the core's answers and its own rules: the
// document and folder lists, the upload report, folder names, the sections of
// the list and the texts each document shows.

import {
  checkBoolean,
  checkEnum,
  checkList,
  checkRecord,
  checkText,
  checkWholeFrom0,
  codePoints,
  fail,
  nullable,
} from '../../shared/wire';
import { DOCUMENT_INDEX_STATES, NOT_INDEXED_REASONS, type NotIndexedReason } from '../../shared/values';
import { documents as texts, notIndexedReasons } from '../../shared/texts';

export interface Uploader {
  name: string | null;
  own: boolean;
}

export interface Document {
  documentId: string;
  folderId: string | null;
  label: string;
  fileName: string;
  indexingState: (typeof DOCUMENT_INDEX_STATES)[number];
  notIndexedReason: NotIndexedReason | null;
  uploadedAt: string;
  uploadedBy: Uploader;
  manageable: boolean;
}

export interface Folder {
  folderId: string;
  name: string;
}

export type Listed<T> = { state: 'listed'; items: T[] } | { state: 'unavailable' };

/** "core:documents-dropped": the number of files dropped; the paths stay in the core. */
export function checkDocumentsDropped(value: unknown, field = 'core:documents-dropped'): number {
  const r = checkRecord(value, field, { keys: ['files'], allRequired: true });
  return checkWholeFrom0(r.files, `${field}.files`);
}

function checkUploader(value: unknown, field: string): Uploader {
  const r = checkRecord(value, field, { keys: ['name', 'own'] });
  return { name: nullable(r.name, `${field}.name`, checkText), own: checkBoolean(r.own, `${field}.own`) };
}

function checkDocument(value: unknown, field: string): Document {
  const r = checkRecord(value, field, {
    keys: [
      'document_id',
      'folder_id',
      'label',
      'file_name',
      'indexing_state',
      'not_indexed_reason',
      'uploaded_at',
      'uploaded_by',
      'manageable',
    ],
  });
  const indexingState = checkEnum(r.indexing_state, DOCUMENT_INDEX_STATES, `${field}.indexing_state`);
  const notIndexedReason = nullable(r.not_indexed_reason, `${field}.not_indexed_reason`, (v, f) =>
    checkEnum(v, NOT_INDEXED_REASONS, f),
  );
  if ((indexingState === 'not_indexed') !== (notIndexedReason !== null)) {
    fail(`${field}.not_indexed_reason`, `only with not_indexed, got ${indexingState}`);
  }
  return {
    documentId: checkText(r.document_id, `${field}.document_id`),
    folderId: nullable(r.folder_id, `${field}.folder_id`, checkText),
    label: checkText(r.label, `${field}.label`),
    fileName: checkText(r.file_name, `${field}.file_name`),
    indexingState,
    notIndexedReason,
    uploadedAt: checkText(r.uploaded_at, `${field}.uploaded_at`),
    uploadedBy: checkUploader(r.uploaded_by, `${field}.uploaded_by`),
    manageable: checkBoolean(r.manageable, `${field}.manageable`),
  };
}

export function checkDocumentList(value: unknown, field = 'document_list'): Listed<Document> {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['listed', 'unavailable'] as const, `${field}.state`);
  if (state === 'unavailable') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'documents'], allRequired: true });
  return { state, items: checkList(r.documents, `${field}.documents`).map((d, i) => checkDocument(d, `${field}.documents[${i}]`)) };
}

export function checkFolder(value: unknown, field: string): Folder {
  const r = checkRecord(value, field, { keys: ['folder_id', 'name'], allRequired: true });
  return { folderId: checkText(r.folder_id, `${field}.folder_id`), name: checkText(r.name, `${field}.name`) };
}

export function checkFolderList(value: unknown, field = 'folder_list'): Listed<Folder> {
  const r = checkRecord(value, field);
  const state = checkEnum(r.state, ['listed', 'unavailable'] as const, `${field}.state`);
  if (state === 'unavailable') {
    checkRecord(r, field, { keys: ['state'] });
    return { state };
  }
  checkRecord(r, field, { keys: ['state', 'folders'], allRequired: true });
  return { state, items: checkList(r.folders, `${field}.folders`).map((f, i) => checkFolder(f, `${field}.folders[${i}]`)) };
}

export interface SameName {
  documentId: string;
  fileName: string;
  uploadedAt: string;
  uploadedBy: Uploader;
  manageable: boolean;
}

export interface UploadReport {
  sent: number;
  failed: number;
  skipped: number;
  sameName: SameName[];
}

export function checkUploadReport(value: unknown, field = 'upload_dropped_documents'): UploadReport {
  const r = checkRecord(value, field, { keys: ['state', 'sent', 'failed', 'skipped', 'same_name'], allRequired: true });
  checkEnum(r.state, ['sent'] as const, `${field}.state`);
  return {
    sent: checkWholeFrom0(r.sent, `${field}.sent`),
    failed: checkWholeFrom0(r.failed, `${field}.failed`),
    skipped: checkWholeFrom0(r.skipped, `${field}.skipped`),
    sameName: checkList(r.same_name, `${field}.same_name`).map((e, i) => {
      const f = `${field}.same_name[${i}]`;
      const s = checkRecord(e, f, {
        keys: ['document_id', 'file_name', 'uploaded_at', 'uploaded_by', 'manageable'],
        allRequired: true,
      });
      return {
        documentId: checkText(s.document_id, `${f}.document_id`),
        fileName: checkText(s.file_name, `${f}.file_name`),
        uploadedAt: checkText(s.uploaded_at, `${f}.uploaded_at`),
        uploadedBy: checkUploader(s.uploaded_by, `${f}.uploaded_by`),
        manageable: checkBoolean(s.manageable, `${f}.manageable`),
      };
    }),
  };
}

/** A state-tagged answer: the state when it is one of `states`, else `fallback`. */
export function answerState<T extends string>(value: unknown, states: readonly T[], fallback: T, field: string): T {
  try {
    const r = checkRecord(value, field);
    return checkEnum(r.state, states, `${field}.state`);
  } catch (e) {
    console.error(`the answer of ${field} was not read`, e);
    return fallback;
  }
}

const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;

/** A folder name as it is tested and sent: trimmed, in NFC. */
export function folderName(raw: string): string {
  return raw.trim().normalize('NFC');
}

/** What is wrong with a folder name (already through `folderName`), or null. */
export function folderNameProblem(name: string): string | null {
  if (name.length === 0) return texts.folders.nameEmpty;
  if (codePoints(name) > 80) return texts.folders.nameTooLong;
  if (INVISIBLE.test(name)) return texts.folders.nameInvisible;
  return null;
}

export interface Section {
  key: string;
  title: string;
  note: string | null;
  folder: Folder | null;
  documents: Document[];
  empty: string | null;
}

/** Not indexed first, then Gerais, then one section per folder. */
export function sections(documents: Document[], folders: Folder[]): Section[] {
  const notIndexed = documents.filter((d) => d.indexingState === 'not_indexed');
  const shown = documents.filter((d) => d.indexingState !== 'not_indexed');
  const known = new Set(folders.map((f) => f.folderId));
  const out: Section[] = [];
  if (notIndexed.length > 0) {
    out.push({ key: 'not-indexed', title: texts.notIndexedSection, note: null, folder: null, documents: notIndexed, empty: null });
  }
  const general = shown.filter((d) => d.folderId === null || !known.has(d.folderId));
  const generalAll = documents.filter((d) => d.folderId === null || !known.has(d.folderId));
  out.push({
    key: 'general',
    title: texts.general,
    note: texts.generalNote,
    folder: null,
    documents: general,
    empty: general.length > 0 ? null : generalAll.length > 0 ? texts.allNotIndexed : texts.noGeneral,
  });
  for (const folder of folders) {
    const inFolder = shown.filter((d) => d.folderId === folder.folderId);
    const all = documents.filter((d) => d.folderId === folder.folderId);
    out.push({
      key: folder.folderId,
      title: folder.name,
      note: null,
      folder,
      documents: inFolder,
      empty: inFolder.length > 0 ? null : all.length > 0 ? texts.allNotIndexed : texts.emptyFolder,
    });
  }
  return out;
}

/** "1 pronto · 2 indexando · 1 não indexado": the counts that are there. */
export function glance(documents: Document[]): string[] {
  const ready = documents.filter((d) => d.indexingState === 'indexed').length;
  const indexing = documents.filter((d) => d.indexingState === 'indexing').length;
  const notIndexed = documents.filter((d) => d.indexingState === 'not_indexed').length;
  const parts = [texts.glanceReady(ready)];
  if (indexing > 0) parts.push(texts.glanceIndexing(indexing));
  if (notIndexed > 0) parts.push(texts.glanceNotIndexed(notIndexed));
  return parts;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "dd/mm/yyyy" and "hh:mm" (24 hours) in the user's time zone; null for an unreadable instant. */
export function dateAndTime(instant: string): { date: string; time: string } | null {
  const d = new Date(instant);
  if (Number.isNaN(d.getTime())) return null;
  return {
    date: `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`,
    time: `${two(d.getHours())}:${two(d.getMinutes())}`,
  };
}

export function who(uploader: Uploader): string {
  if (uploader.own) return texts.you;
  return uploader.name ?? texts.someoneElse;
}

/** The detail lines of a document under its label. */
export function detailLines(doc: Document): string[] {
  const lines = [doc.fileName];
  if (doc.notIndexedReason) lines.push(notIndexedReasons[doc.notIndexedReason]);
  if (doc.indexingState === 'indexing') lines.push(texts.indexingDetail);
  const when = dateAndTime(doc.uploadedAt);
  if (when) lines.push(texts.uploadedBy(who(doc.uploadedBy), when.date, when.time));
  return lines;
}
