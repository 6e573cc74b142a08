import { defineConfig } from 'vite';

// The agent embeds exactly four files (page, one script, one style sheet, icon): no split chunks,
// no separate asset files, the world atlas inlined into the script.
export default defineConfig({
  // The world atlas parses faster as one JSON text than as a script object literal.
  json: { stringify: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 100_000_000,
    modulePreload: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true, assetFileNames: 'assets/index-[hash][extname]' },
      onwarn(warning, warn) {
        // Client-component markers of the icon set mean nothing in a browser-only bundle.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: { environment: 'node', include: ['tests/unit/**/*.test.ts'] },
});
