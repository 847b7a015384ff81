/// <reference types="vitest/config" />
// Build of the interface into dist/: index.html at the root, everything else under assets/ with content
// hashes. The English catalogue is part of the main script; each other locale, and each screen that is not
// on the first view (src/shell/screens.ts), is a chunk of its own, with its styles.
import { defineConfig, type Plugin } from "vite";

// The faces the first view sets its text in, asked for by the page itself before its styles are read, so
// that the first layout already has them instead of laying the text out again when they arrive.
const FIRST_VIEW_FACES = [/^inter-latin-wght-normal-.*\.woff2$/, /^noto-serif-kr-latin-500-normal-.*\.woff2$/];

function preload_first_view_faces(): Plugin {
  return {
    name: "preload-first-view-faces",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((name) =>
          FIRST_VIEW_FACES.some((face) => face.test(name.split("/").pop() ?? "")),
        );
        return files.map((file) => ({
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href: `/${file}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

export default defineConfig({
  plugins: [preload_first_view_faces()],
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
