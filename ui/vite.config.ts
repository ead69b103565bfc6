/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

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
    maxWorkers: 2,
    minWorkers: 1,
    // The suite runs beside the window tests and real engines: a loaded
    // machine must not turn a slow render into a failure.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
