// Serves the built pages on loopback the way the program does: each asset under
// its path, with the program's content security policy and headers on every answer.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { contract } from '../contract.mjs';

// The program's policy and headers, as the core's configuration gives them.
export const CONTENT_SECURITY_POLICY = contract.policy;
export const HEADERS = contract.headers;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

/** Starts the server on 127.0.0.1 with a free port; resolves with its origin and `close`. */
export async function serveDist(dist) {
  const root = path.resolve(dist);
  const server = http.createServer(async (req, res) => {
    const headers = { ...HEADERS };
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
    } catch {
      res.writeHead(400, headers).end();
      return;
    }
    if (pathname === '/favicon.ico') {
      // Chromium asks for it by itself; the pages never do.
      res.writeHead(204, headers).end();
      return;
    }
    const file = path.resolve(root, '.' + pathname);
    if (req.method !== 'GET' || !file.startsWith(root + path.sep)) {
      res.writeHead(404, headers).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      const type = TYPES[path.extname(file)];
      if (!type) throw new Error('no type');
      res.writeHead(200, { ...headers, 'Content-Type': type, 'Content-Length': body.length }).end(body);
    } catch {
      res.writeHead(404, headers).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
