import { defineConfig } from 'vite';

// The transport benchmark's page: built apart from the product's page, into dist-bench, and
// embedded only into the benchmark program. Same origin rules as the product: no inline script.
export default defineConfig({
  root: 'bench',
  base: '/',
  build: {
    outDir: '../dist-bench',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
