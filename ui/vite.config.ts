/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// The test command sets one time factor for the whole suite (a whole number,
// 1 when unset) and the number of workers ctest reserves cores for.
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const wholeNumber = (text: string | undefined, fallback: number, highest: number) => {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= highest ? n : fallback;
};
const timeFactor = wholeNumber(env.QUILLMERE_TEST_TIME_FACTOR, 1, 20);
const workers = wholeNumber(env.QUILLMERE_VITEST_WORKERS, 2, 64);

// The program embeds exactly one page, one script, one style sheet and the
// favicon, and its policy allows no inline script: no code splitting and no
// module-preload polyfill.
export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2022',
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The one bundle is the whole interface, embedded compressed: its size warns of nothing.
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true, assetFileNames: 'assets/index-[hash][extname]' },
      onwarn(warning, warn) {
        // Libraries mark their modules "use client"; that means nothing in one bundle.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    css: false,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    maxWorkers: workers,
    minWorkers: 1,
    // The suite runs beside the window tests and real engines: a loaded
    // machine must not turn a slow render into a failure.
    testTimeout: 30000 * timeFactor,
    hookTimeout: 30000 * timeFactor,
  },
});
