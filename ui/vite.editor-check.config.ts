import { defineConfig } from 'vite';
import base from './vite.config.ts';

// The editor window check's page: built apart from the product's page, into dist-editor-check,
// and embedded only into the check program. Same build rules for chunks and workers as the
// product, so the check sees the files the product ships.
export default defineConfig({
  ...base,
  root: 'editor-check',
  build: { ...base.build, outDir: '../dist-editor-check' },
  test: undefined,
});
