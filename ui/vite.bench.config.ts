import { defineConfig } from 'vite';

// The benchmarks' pages, built apart from the product's page into dist-bench: the transport
// benchmark's page (index.html, embedded only into its program) and xterm.js alone
// (xterm-alone.html, served by the terminal pane benchmark). Same origin rules as the product:
// no inline script.
export default defineConfig({
  root: 'bench',
  base: '/',
  build: {
    outDir: '../dist-bench',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: { input: { index: 'bench/index.html', 'xterm-alone': 'bench/xterm-alone.html' } },
  },
});
