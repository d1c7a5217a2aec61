/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The window shell serves dist/ under its own scheme and the dev bridge serves it over HTTP at
// the root of a loopback origin, so every reference in index.html stays relative.
export default defineConfig({
  base: './',
  plugins: [react()],
  // Script text with any character past Latin-1 is held by the web engine two bytes a character;
  // escaped, the bundle stays one byte a character.
  esbuild: { charset: 'ascii' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    restoreMocks: true,
  },
});
