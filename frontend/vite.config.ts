/// <reference types="vitest/config" />
import { copyFileSync, mkdirSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// Flags as files of their own, dist/assets/flags/XX.svg for every two-letter code the package
// draws (country-flag-icons, MIT licence): the page asks for one only when it shows that
// country, so neither the script nor the start of the page grows with them.
function flagImages(): Plugin {
  const from = fileURLToPath(new URL('./node_modules/country-flag-icons/3x2', import.meta.url));
  let to = '';
  return {
    name: 'norvessa-flag-images',
    apply: 'build',
    configResolved(config) {
      to = resolve(config.root, config.build.outDir, 'assets/flags');
    },
    // Copied after the bundle is written (and so after outDir was emptied), without a line each
    // in the build's report.
    closeBundle() {
      mkdirSync(to, { recursive: true });
      for (const file of readdirSync(from))
        if (/^[A-Z]{2}\.svg$/.test(file)) copyFileSync(join(from, file), join(to, file));
    },
  };
}

// The page is written against React's API and runs on preact/compat, which is a fraction of
// react-dom's size and of what the web engine holds for it: every import of react and react-dom
// (the page's own, TanStack Query's, Testing Library's) goes to preact's compat layer.
const reactOnPreact = [
  { find: /^react$/, replacement: 'preact/compat' },
  { find: /^react\/jsx-runtime$/, replacement: 'preact/compat/jsx-runtime' },
  { find: /^react\/jsx-dev-runtime$/, replacement: 'preact/compat/jsx-dev-runtime' },
  { find: /^react-dom$/, replacement: 'preact/compat' },
  { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
];

export default defineConfig({
  base: './',
  plugins: [flagImages()],
  resolve: { alias: reactOnPreact },
  // Script text with any character past Latin-1 is held by the web engine two bytes a character;
  // escaped, the bundle stays one byte a character.
  esbuild: { charset: 'ascii', jsx: 'automatic', jsxImportSource: 'react' },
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
    // Testing Library's module build, through Vite rather than Node's own loader (as TanStack
    // Query too), so that the aliases above apply inside them: its CommonJS build would load
    // react-dom itself.
    alias: {
      '@testing-library/react': '@testing-library/react/dist/@testing-library/react.esm.js',
      'react-dom/test-utils': fileURLToPath(new URL('./src/test/act.ts', import.meta.url)),
    },
    server: { deps: { inline: ['@tanstack/react-query', '@testing-library/react'] } },
  },
});
