/// <reference types="vitest/config" />
// Build of the interface into dist/: index.html at the root, everything else under assets/ with content
// hashes. The English catalogue is part of the main script; each other locale, and each screen that is not
// on the first view (src/shell/screens.ts), is a chunk of its own, with its styles.
import { defineConfig } from "vite";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts and pictures stay files of their own: the page's policy allows data: for them, but separate
    // files keep the main script small and are compressed once by the host's build.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { host: "127.0.0.1", port: 3023, strictPort: true },
  preview: { host: "127.0.0.1" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
