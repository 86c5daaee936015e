// The core's side of the page contract: the policy and headers the program
// serves its pages with, the grants of every command, the argument keys and
// types the core reads, and the events the core's emitters send. The build
// writes it from the core's own configuration, command table and emitters
// (tesk_page_contract); tests read it, never a copy.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CONTRACT_FILE = path.resolve(
  process.env.TESK_PAGE_CONTRACT ?? path.join(here, '../../build/web/page-contract.json'),
);

function load() {
  try {
    return JSON.parse(fs.readFileSync(CONTRACT_FILE, 'utf8'));
  } catch (e) {
    throw new Error(`the page contract ${CONTRACT_FILE} is missing: build the project first (${e.message})`);
  }
}

export const contract = load();
