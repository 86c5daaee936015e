#!/usr/bin/env node
// Checks the built web content: exactly the 40 files the program embeds, under
// their names, with no data: URL, no inline script or style, and both page
// documents in their fixed shape. Usage: check-dist.mjs [dist folder]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(process.argv[2] ?? path.join(here, '../dist'));
const HASH = '[A-Za-z0-9_-]{8}';

const plexSubsets = ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext', 'vietnamese', 'symbols2'];
const expected = [
  'windows/opening/index.html',
  'windows/session/index.html',
  'assets/opening-#.js',
  'assets/session-#.js',
  'assets/summary-text-#.js',
  'assets/summary-text-#.css',
  'assets/opening-#.css',
  'assets/session-#.css',
  'assets/logo-tesk-#.svg',
  'assets/logo-tesk-invertido-#.svg',
  'assets/simbolo-#.svg',
  'assets/simbolo-creme-#.svg',
  'assets/dm-sans-latin-opsz-normal-#.woff2',
  'assets/dm-sans-latin-ext-opsz-normal-#.woff2',
  'assets/sora-latin-wght-normal-#.woff2',
  'assets/sora-latin-ext-wght-normal-#.woff2',
  ...plexSubsets.flatMap((subset) =>
    ['400', '500'].flatMap((weight) =>
      ['woff2', 'woff'].map((ext) => `assets/ibm-plex-mono-${subset}-${weight}-normal-#.${ext}`),
    ),
  ),
];

const problems = [];
function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? walk(full) : [path.relative(dist, full).split(path.sep).join('/')];
  });
}

if (!fs.existsSync(dist)) {
  console.error(`check-dist: no folder ${dist}`);
  process.exit(1);
}
const files = walk(dist).sort();
if (expected.length !== 40) problems.push(`the expected table has ${expected.length} entries`);
if (files.length !== 40) problems.push(`${files.length} files, not 40`);

const found = new Map();
for (const pattern of expected) {
  const re = new RegExp(`^${pattern.replace(/[.]/g, '\\.').replace('#', HASH)}$`);
  const matches = files.filter((f) => re.test(f));
  if (matches.length !== 1) problems.push(`${pattern}: ${matches.length} files`);
  else found.set(pattern, matches[0]);
}
for (const f of files) {
  if (![...found.values()].includes(f)) problems.push(`unexpected file ${f}`);
}

for (const f of files.filter((f) => /\.(html|js|css|svg)$/.test(f))) {
  const text = fs.readFileSync(path.join(dist, f), 'utf8');
  if (/data:[a-z]+\/[a-z0-9.+-]+[;,]/i.test(text)) problems.push(`${f}: a data: URL`);
  if (f.endsWith('.css') && /url\(\s*['"]?(?!\/assets\/)[^)'"]*/.test(text)) {
    for (const m of text.matchAll(/url\(\s*['"]?([^)'"]*)/g)) {
      if (!m[1].startsWith('/assets/')) problems.push(`${f}: url(${m[1]}) is not one of the assets`);
    }
  }
}

function checkPage(label) {
  const file = found.get(`windows/${label}/index.html`);
  if (!file) return;
  const html = fs.readFileSync(path.join(dist, file), 'utf8');
  const page = (p) => `/${found.get(p)}`;
  const want = [
    '<html lang="pt-BR">',
    '<meta charset="UTF-8" />',
    '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
    '<title>Tesk</title>',
    `<script type="module" crossorigin src="${page(`assets/${label}-#.js`)}"></script>`,
    `<link rel="modulepreload" crossorigin href="${page('assets/summary-text-#.js')}">`,
    `<link rel="stylesheet" crossorigin href="${page('assets/summary-text-#.css')}">`,
    `<link rel="stylesheet" crossorigin href="${page(`assets/${label}-#.css`)}">`,
  ];
  let at = 0;
  for (const piece of want) {
    const i = html.indexOf(piece, at);
    if (i < 0) problems.push(`${file}: lacks, or out of order: ${piece}`);
    else at = i + piece.length;
  }
  const body = html.match(/<body>([\s\S]*)<\/body>/);
  if (!body || body[1].trim() !== '<div id="app"></div>') problems.push(`${file}: the body is not one empty div#app`);
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  if (scripts.length !== 1) problems.push(`${file}: ${scripts.length} script elements`);
  for (const s of scripts) if (s[2].trim() !== '') problems.push(`${file}: an inline script`);
  if (/<style\b/i.test(html) || /\sstyle=/i.test(html)) problems.push(`${file}: inline style`);
  if (/\son[a-z]+=/i.test(html)) problems.push(`${file}: an inline event handler`);
}
checkPage('opening');
checkPage('session');

if (problems.length > 0) {
  for (const p of problems) console.error(`check-dist: ${p}`);
  console.error(`check-dist: ${dist} is not the embeddable web content`);
  process.exit(1);
}
console.log(`check-dist: ${dist} holds the 40 assets`);
