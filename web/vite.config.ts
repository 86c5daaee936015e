import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');
// The program embeds whatever lands here; CMake points it into its build tree.
const outDir = process.env.TESK_WEB_OUT ? path.resolve(process.env.TESK_WEB_OUT) : path.join(here, 'dist');

// Everything both pages use (the component runtime, the wire checks, the
// bridge, the shared components, the fonts and the texts) goes into one chunk.
const sharedModule = /[\\/](node_modules|src[\\/]shared)[\\/]/;

export default defineConfig({
  root: src,
  base: '/',
  publicDir: false,
  // Each build folder keeps its own cache; the source tree is shared.
  cacheDir: process.env.TESK_WEB_CACHE ? path.resolve(process.env.TESK_WEB_CACHE) : path.join(here, 'node_modules/.vite'),
  plugins: [svelte({ configFile: path.join(here, 'svelte.config.js') })],
  // Component tests mount with the browser build of the runtime.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir,
    emptyOutDir: true,
    // No data: URLs: the content security policy refuses them.
    assetsInlineLimit: 0,
    // No inline polyfill script; the page keeps its own modulepreload link.
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    target: 'es2022',
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        opening: path.join(src, 'windows/opening/index.html'),
        session: path.join(src, 'windows/session/index.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        codeSplitting: {
          groups: [{ name: 'summary-text', test: sharedModule }],
        },
      },
    },
  },
  test: {
    root: here,
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
