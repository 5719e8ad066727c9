import { defineConfig } from 'vitest/config';

// The page is served from the root of the shell's own origin, under a policy that
// allows scripts from that origin only: no inline script may end up in index.html.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // Setting up the page's environment for each file takes most of the run and leaves a core
    // idle with the default of one worker less than there are cores.
    maxWorkers: '100%',
  },
});
